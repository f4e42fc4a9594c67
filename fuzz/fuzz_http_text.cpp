// A status line and a body with a declared charset, as a server may send them. The
// decoded body must be valid UTF-8.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "remote/uHttpClient.h"

namespace {

bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t len = c < 0x80                 ? 1
                      : c >= 0xC2 && c <= 0xDF ? 2
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xF0 && c <= 0xF4 ? 4
                                               : 0;
    if (len == 0 || i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    if (len == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F)))
      return false;
    if (len == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F)))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // First line: a status line; second: a Content-Type value; the rest: the body.
  const std::size_t first = input.find('\n');
  const std::string statusLine = input.substr(0, first);
  const THttpStatusLine parsed = ParseStatusLine(statusLine);
  FUZZ_CHECK(parsed.StatusCode >= 0 && parsed.StatusCode <= 999, statusLine.c_str());
  if (first == std::string::npos) return 0;
  const std::size_t second = input.find('\n', first + 1);
  if (second == std::string::npos) return 0;
  const std::string contentType = input.substr(first + 1, second - first - 1);
  const std::string body = input.substr(second + 1);
  const std::string decoded = DecodeBodyToUtf8(body, contentType);
  // Text passed on unchanged (UTF-8 declared or an unknown charset) is the server's own.
  if (decoded != body) FUZZ_CHECK(IsValidUtf8(decoded), contentType.c_str());
  return 0;
}
