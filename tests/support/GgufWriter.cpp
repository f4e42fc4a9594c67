#include "support/GgufWriter.h"

#include <cstring>

namespace {

int WidthOf(TGgufWriter::TType type) {
  switch (type) {
    case TGgufWriter::Uint8:
    case TGgufWriter::Int8:
    case TGgufWriter::Bool: return 1;
    case TGgufWriter::Uint16:
    case TGgufWriter::Int16: return 2;
    case TGgufWriter::Uint32:
    case TGgufWriter::Int32:
    case TGgufWriter::Float32: return 4;
    default: return 8;
  }
}

}  // namespace

std::string TGgufWriter::LE(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

std::string TGgufWriter::GgufString(const std::string& text) { return LE(text.size(), 8) + text; }

TGgufWriter& TGgufWriter::Add(const std::string& key, uint32_t type,
                              const std::string& valueBytes) {
  FPairs += GgufString(key) + LE(type, 4) + valueBytes;
  ++FPairCount;
  return *this;
}

TGgufWriter& TGgufWriter::Raw(const std::string& key, uint32_t type,
                              const std::string& valueBytes) {
  return Add(key, type, valueBytes);
}

TGgufWriter& TGgufWriter::Text(const std::string& key, const std::string& value) {
  return Add(key, String, GgufString(value));
}

TGgufWriter& TGgufWriter::Integer(const std::string& key, TType type, int64_t value) {
  return Add(key, type, LE(static_cast<uint64_t>(value), WidthOf(type)));
}

TGgufWriter& TGgufWriter::F32(const std::string& key, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return Add(key, Float32, LE(bits, 4));
}

TGgufWriter& TGgufWriter::F64(const std::string& key, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return Add(key, Float64, LE(bits, 8));
}

TGgufWriter& TGgufWriter::Boolean(const std::string& key, bool value) {
  return Add(key, Bool, LE(value ? 1 : 0, 1));
}

TGgufWriter& TGgufWriter::IntegerArray(const std::string& key, TType type,
                                       const std::vector<int64_t>& values) {
  std::string bytes = LE(type, 4) + LE(values.size(), 8);
  for (int64_t value : values) bytes += LE(static_cast<uint64_t>(value), WidthOf(type));
  return Add(key, Array, bytes);
}

TGgufWriter& TGgufWriter::TextArray(const std::string& key,
                                    const std::vector<std::string>& values) {
  std::string bytes = LE(String, 4) + LE(values.size(), 8);
  for (const std::string& value : values) bytes += GgufString(value);
  return Add(key, Array, bytes);
}

TGgufWriter& TGgufWriter::KeyCount(uint64_t count) {
  FKeyCountSet = true;
  FKeyCount = count;
  return *this;
}

TGgufWriter& TGgufWriter::TensorCount(uint64_t count) {
  FTensorCount = count;
  return *this;
}

TGgufWriter& TGgufWriter::Magic(const std::string& fourBytes) {
  FMagic = fourBytes;
  return *this;
}

std::string TGgufWriter::Bytes() const {
  return FMagic + LE(FVersion, 4) + LE(FTensorCount, 8) +
         LE(FKeyCountSet ? FKeyCount : FPairCount, 8) + FPairs;
}
