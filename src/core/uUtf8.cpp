#include "core/uUtf8.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Length of the valid UTF-8 sequence at `p` (at most `n` bytes), or 0 when the bytes
// there are not one. On 0, `bad` is the length of the maximal ill-formed prefix that
// one replacement character stands for.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n, std::size_t& bad) {
  unsigned char c = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = i < n ? p[i] : 0;
    bool ok = i < n && (i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return len;
}

}  // namespace

void AppendDecodedUtf8(std::string& out, const char* data, std::size_t size) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII runs are copied in one go, found eight bytes at a time.
    std::size_t run = i;
    for (std::uint64_t word; run + sizeof word <= size; run += sizeof word) {
      std::memcpy(&word, p + run, sizeof word);
      if (word & 0x8080808080808080ULL) break;
    }
    while (run < size && p[run] < 0x80) ++run;
    out.append(data + i, run - i);
    i = run;
    if (i >= size) break;
    std::size_t bad = 0;
    std::size_t len = Utf8SequenceLength(p + i, size - i, bad);
    if (len > 0) {
      out.append(data + i, len);
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
}

bool IsUtf8(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    for (std::uint64_t word; i + sizeof word <= size; i += sizeof word) {
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
    }
    while (i < size && p[i] < 0x80) ++i;
    if (i >= size) break;
    std::size_t bad = 0;
    const std::size_t len = Utf8SequenceLength(p + i, size - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string DecodeUtf8(const char* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  AppendDecodedUtf8(out, data, size);
  return out;
}
