#pragma once
// The settings file: an INI file edited in place. Section and key names compare
// without regard to ASCII letter case; values are the raw text after the first '='
// with blanks around it removed. Lines the program does not know are kept as they are.

#include <optional>
#include <string>
#include <vector>

class TIniFile {
 public:
  // Reads `path` when it exists; a missing file is an empty one.
  explicit TIniFile(std::string path);

  std::optional<std::string> ReadValue(const std::string& section, const std::string& key) const;

  // An existing key keeps its line; a new key goes to the end of its section; a new
  // section goes to the end of the file.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void DeleteKey(const std::string& section, const std::string& key);

  // A list kept as numbered keys "<prefix>1", "<prefix>2"... up to the first one missing.
  std::vector<std::string> ReadList(const std::string& section, const std::string& prefix) const;
  // Writes the list as numbered keys; keys past its end (a shorter list) go.
  void WriteList(const std::string& section, const std::string& prefix,
                 const std::vector<std::string>& values);

  // Writes the whole file to a temporary file beside it and renames it over the old
  // one, so a failure leaves the old file as it was. Throws std::runtime_error.
  void UpdateFile() const;

  std::string Text() const;

 private:
  // Index of the header line of `section`, or npos.
  std::size_t FindSection(const std::string& section) const;
  // Index of the line holding `key` inside the section starting at `header`, or npos.
  std::size_t FindKey(std::size_t header, const std::string& key) const;
  // Index one past the last line of the section starting at `header`.
  std::size_t SectionEnd(std::size_t header) const;

  std::string FPath;
  std::vector<std::string> FLines;
};
