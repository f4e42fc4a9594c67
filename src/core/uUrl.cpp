/*
 * Percent-encodes URL path segments byte by byte and joins them into paths, including the Hugging
 * Face resolve path. ServiceAddress reads a base address from the environment.
 */
#include "core/uUrl.h"

#include <cstdlib>

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string PercentEncodeSegment(const std::string& segment) {
  // An empty segment is not made only of dots and stays empty; ".." becomes "%2E%2E".
  const bool onlyDots = !segment.empty() && segment.find_first_not_of('.') == std::string::npos;
  std::string encoded;
  encoded.reserve(segment.size());
  for (char ch : segment) {
    // Going through unsigned char lets bytes above 0x7F give two valid hex digits, such as %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) && !onlyDots)
      encoded += ch;
    else
      AppendEscaped(encoded, c);
  }
  return encoded;
}

std::string PercentEncodePath(const std::string& path) {
  std::string encoded;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // When no slash is left, substr with npos takes the rest. "a//b" keeps its empty middle
    // segment, and a trailing '/' adds an empty last one.
    encoded += PercentEncodeSegment(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    encoded += '/';
    start = slash + 1;
  }
  return encoded;
}

std::string HfResolvePath(const std::string& owner, const std::string& name,
                          const std::string& revision, const std::string& filePath) {
  return "/" + PercentEncodeSegment(owner) + "/" + PercentEncodeSegment(name) + "/resolve/" +
         PercentEncodeSegment(revision) + "/" + PercentEncodePath(filePath);
}

std::string ServiceAddress(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // A variable set to an empty value counts as unset.
  std::string base = value && *value ? value : fallback;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}
