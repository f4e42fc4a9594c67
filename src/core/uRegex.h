#pragma once
// Perl-compatible regular expressions (PCRE2, 8-bit, byte semantics: \d and \s are
// ASCII, case folding only for ASCII letters).

#include <string>
#include <vector>

struct pcre2_real_code_8;

class TRegex {
 public:
  // Throws EAppError when the pattern does not compile.
  explicit TRegex(const std::string& pattern, bool caseless = false);
  ~TRegex();
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;

  // The leftmost match in `text`: groups[0] is the whole match, groups[i] the text of
  // group i (empty when it took no part). False when there is no match.
  bool Search(const std::string& text, std::vector<std::string>& groups) const;

  // `text` with every character that has a meaning in a pattern escaped.
  static std::string Escape(const std::string& text);

 private:
  pcre2_real_code_8* FCode = nullptr;
};
