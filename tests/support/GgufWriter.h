#pragma once
// Writes GGUF headers for tests: the fixed header and a key/value section, byte by byte
// as llama.cpp lays them out (little-endian), with no tensors. Raw pieces can be added
// to build malformed headers.

#include <cstdint>
#include <string>
#include <vector>

class TGgufWriter {
 public:
  // GGUF value type numbers.
  enum TType : uint32_t {
    Uint8 = 0,
    Int8 = 1,
    Uint16 = 2,
    Int16 = 3,
    Uint32 = 4,
    Int32 = 5,
    Float32 = 6,
    Bool = 7,
    String = 8,
    Array = 9,
    Uint64 = 10,
    Int64 = 11,
    Float64 = 12,
  };

  explicit TGgufWriter(uint32_t version = 3) : FVersion(version) {}

  TGgufWriter& Text(const std::string& key, const std::string& value);
  // An integer value of the given type (truncated to its width).
  TGgufWriter& Integer(const std::string& key, TType type, int64_t value);
  TGgufWriter& U32(const std::string& key, uint32_t value) { return Integer(key, Uint32, value); }
  TGgufWriter& F32(const std::string& key, float value);
  TGgufWriter& F64(const std::string& key, double value);
  TGgufWriter& Boolean(const std::string& key, bool value);
  TGgufWriter& IntegerArray(const std::string& key, TType type, const std::vector<int64_t>& values);
  TGgufWriter& TextArray(const std::string& key, const std::vector<std::string>& values);
  // A key with a type number and value bytes as given (for malformed entries).
  TGgufWriter& Raw(const std::string& key, uint32_t type, const std::string& valueBytes);

  // Overrides the counts written in the fixed header (default: the real ones).
  TGgufWriter& KeyCount(uint64_t count);
  TGgufWriter& TensorCount(uint64_t count);
  TGgufWriter& Magic(const std::string& fourBytes);

  // The whole header: magic, version, tensor count, key count, key/value pairs.
  std::string Bytes() const;

  // Little-endian pieces.
  static std::string LE(uint64_t value, int bytes);
  static std::string GgufString(const std::string& text);

 private:
  TGgufWriter& Add(const std::string& key, uint32_t type, const std::string& valueBytes);

  uint32_t FVersion;
  std::string FMagic = "GGUF";
  std::string FPairs;
  uint64_t FPairCount = 0;
  bool FKeyCountSet = false;
  uint64_t FKeyCount = 0;
  uint64_t FTensorCount = 0;
};
