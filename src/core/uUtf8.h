#pragma once
// Bytes from outside (a child's output, a web answer) read as UTF-8 text.

#include <cstddef>
#include <string>

// The bytes as UTF-8 text; each ill-formed sequence becomes U+FFFD, so one bad byte
// costs one character and not the whole text.
std::string DecodeUtf8(const char* data, std::size_t size);
// The same text appended to `out`, which keeps its room: no allocation per call once
// it is large enough.
void AppendDecodedUtf8(std::string& out, const char* data, std::size_t size);
// True when the bytes are UTF-8 already, so a reader can take them without a copy.
bool IsUtf8(const char* data, std::size_t size);
inline bool IsUtf8(const std::string& bytes) { return IsUtf8(bytes.data(), bytes.size()); }
inline std::string DecodeUtf8(const std::string& bytes) {
  return DecodeUtf8(bytes.data(), bytes.size());
}
