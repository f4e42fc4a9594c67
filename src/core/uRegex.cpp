/*
 * Wraps one compiled PCRE2 pattern. The constructor compiles it and owns the code, which the
 * destructor frees. Search runs a single match and copies each captured group into a string, and
 * Escape turns text into a literal pattern. Failures in compiling or matching become EAppError
 * carrying PCRE2's own message.
 */
#include "core/uRegex.h"

// This must come before pcre2.h so that the 8-bit functions such as pcre2_compile are the ones
// selected.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <memory>

#include "platform/uErrors.h"

namespace {

struct TMatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

TRegex::TRegex(const std::string& pattern, bool caseless) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  FCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        caseless ? PCRE2_CASELESS : 0, &errorCode, &errorOffset, nullptr);
  if (!FCode) {
    // pcre2_get_error_message truncates a message longer than the buffer.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof message);
    throw EAppError("Espressione regolare non valida (" + pattern +
                    "): " + reinterpret_cast<const char*>(message));
  }
}

TRegex::~TRegex() { pcre2_code_free(FCode); }

bool TRegex::Search(const std::string& text, std::vector<std::string>& groups) const {
  groups.clear();
  // Match data per call: one compiled pattern may be used by several threads at once.
  std::unique_ptr<pcre2_match_data, TMatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(FCode, nullptr));
  if (!data) throw EAppError("PCRE2: memoria insufficiente");
  const int rc = pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                             data.get(), nullptr);
  // No match is an ordinary false; any other negative code is an error.
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw EAppError(std::string("PCRE2: ") + reinterpret_cast<const char*>(message));
  }
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  uint32_t captureCount = 0;
  pcre2_pattern_info(FCode, PCRE2_INFO_CAPTURECOUNT, &captureCount);
  groups.resize(captureCount + 1);
  // pcre2_match returns one more than the highest group that took part. Groups past it, and unset
  // groups before it, stay empty.
  for (uint32_t i = 0; i <= captureCount && static_cast<int>(i) < rc; ++i) {
    const PCRE2_SIZE start = offsets[2 * i];
    const PCRE2_SIZE end = offsets[2 * i + 1];
    if (start != PCRE2_UNSET && end >= start) groups[i] = text.substr(start, end - start);
  }
  return true;
}

std::string TRegex::Escape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only ASCII non-alphanumerics get a backslash: "a.b" gives "a\.b", and a space or '_' is
    // escaped as well. Bytes of 128 and up, such as UTF-8 sequences, pass unchanged.
    if (byte < 128 && !std::isalnum(byte)) escaped += '\\';
    escaped += c;
  }
  return escaped;
}
