/*
 * Reads the key-value header of a GGUF model file, from memory or from disk, and picks out the
 * general, split and per-architecture numbers into TGgufInfo. A TParser pulls bytes through a
 * TByteSource, which is either a plain memory span or a 64 KiB buffered file stream. It tracks its
 * own position and checks every read against the file size and a header reading limit before
 * touching the source. Run turns a TGgufError thrown inside the parser into the result's message.
 * Architecture counts are collected while reading and kept only for the architecture named once
 * every key has been read.
 */
#include "core/uGgufHeader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read as a little-endian number

// The value type codes as stored in the file; ReadType rejects any code above Float64, so 0 to 12
// are the only ones the parser handles.
enum TValueType : uint32_t {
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

// Bytes of one value of a fixed-size type; 0 for strings, arrays and unknown types.
uint64_t FixedSize(uint32_t type) {
  switch (type) {
    case Uint8:
    case Int8:
    case Bool: return 1;
    case Uint16:
    case Int16: return 2;
    case Uint32:
    case Int32:
    case Float32: return 4;
    case Uint64:
    case Int64:
    case Float64: return 8;
    default: return 0;
  }
}

// Bool has a fixed size but is not a count, nor are the floats; strings, arrays and unknown codes
// have size 0 and fail too.
bool IsInteger(uint32_t type) {
  return type != Float32 && type != Float64 && type != Bool && FixedSize(type) != 0;
}

// Bytes of `count` fixed-size values, saturated (a huge count then fails the bounds check).
uint64_t ArrayBytes(uint32_t type, uint64_t count) {
  // Callers pass only fixed-size types, so `size` is never 0 here. For example, a count of 2^62
  // Uint64 values exceeds max/8 and saturates, and Need then rejects it.
  const uint64_t size = FixedSize(type);
  return count > std::numeric_limits<uint64_t>::max() / size ? std::numeric_limits<uint64_t>::max()
                                                             : count * size;
}

bool IsSigned(uint32_t type) {
  return type == Int8 || type == Int16 || type == Int32 || type == Int64;
}

// Thrown inside the parser only; ReadGguf* turn it into the result's message.
struct TGgufError {
  std::string Message;
  // Set only for a wrong signature, so callers can tell a file that is not GGUF from a broken one.
  bool NotGguf = false;
};

// Leaves NotGguf false: every failure after the signature is a broken or unsupported GGUF.
[[noreturn]] void Fail(std::string message) { throw TGgufError{std::move(message)}; }

// Sequential bytes of a header. Bounds are checked by the parser before every call.
class TByteSource {
 public:
  virtual ~TByteSource() = default;
  virtual bool Read(void* dest, std::size_t count) = 0;
  virtual bool Skip(uint64_t count) = 0;
  // The bytes already at hand after the read position (at most `most`), without reading;
  // empty when none are. Lets the parser walk long string arrays without a call per item.
  virtual std::pair<const unsigned char*, std::size_t> Buffered(std::size_t most) = 0;
};

// Has no bounds of its own; the only limit on its reads is the parser's Need against the size
// given to Run.
class TMemorySource final : public TByteSource {
 public:
  explicit TMemorySource(const unsigned char* data) : FData(data) {}
  bool Read(void* dest, std::size_t count) override {
    // An empty read never reaches memcpy, so a null data pointer with size 0 is never passed to
    // it.
    if (count != 0) std::memcpy(dest, FData + FPos, count);
    FPos += count;
    return true;
  }
  bool Skip(uint64_t count) override {
    FPos += static_cast<std::size_t>(count);
    return true;
  }
  // The parser never asks beyond the data's size.
  std::pair<const unsigned char*, std::size_t> Buffered(std::size_t most) override {
    return {FData + FPos, most};
  }

 private:
  const unsigned char* FData;
  std::size_t FPos = 0;
};

// Buffered, because a vocabulary array means hundreds of thousands of small strings.
class TFileSource final : public TByteSource {
 public:
  explicit TFileSource(std::ifstream& stream) : FStream(stream), FBuffer(64 * 1024) {}
  bool Read(void* dest, std::size_t count) override {
    auto* out = static_cast<char*>(dest);
    while (count > 0) {
      // Refills only when the buffer is empty; false when the stream yields nothing more, which
      // ReadBytes reports as a read error.
      if (FBegin == FEnd && !Fill()) return false;
      const std::size_t part = std::min(count, FEnd - FBegin);
      std::memcpy(out, FBuffer.data() + FBegin, part);
      FBegin += part;
      out += part;
      count -= part;
    }
    return true;
  }
  bool Skip(uint64_t count) override {
    // Buffered bytes are consumed first. The stream already stands past them, so only the
    // remainder is sought: with 100 bytes buffered, skipping 300 empties the buffer and seeks 200
    // forward.
    const std::size_t buffered = FEnd - FBegin;
    if (count <= buffered) {
      FBegin += static_cast<std::size_t>(count);
      return true;
    }
    count -= buffered;
    FBegin = FEnd = 0;
    // A remainder that does not fit a streamoff cannot be sought.
    if (count > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max())) return false;
    FStream.seekg(static_cast<std::streamoff>(count), std::ios::cur);
    return static_cast<bool>(FStream);
  }
  std::pair<const unsigned char*, std::size_t> Buffered(std::size_t most) override {
    // May still return zero bytes at end of file; SkipBufferedStrings then skips nothing and the
    // slow path reports the shortfall.
    if (FBegin == FEnd) Fill();
    return {reinterpret_cast<const unsigned char*>(FBuffer.data()) + FBegin,
            std::min(most, FEnd - FBegin)};
  }

 private:
  bool Fill() {
    FStream.read(FBuffer.data(), static_cast<std::streamsize>(FBuffer.size()));
    FBegin = 0;
    // gcount gives the bytes actually read, fewer than the buffer near the end of the file.
    FEnd = static_cast<std::size_t>(FStream.gcount());
    return FEnd > 0;
  }

  std::ifstream& FStream;
  std::vector<char> FBuffer;
  std::size_t FBegin = 0;
  std::size_t FEnd = 0;
};

// A numeric key that belongs to an architecture, resolved once general.architecture is
// known (it may come after them).
struct TArchValue {
  std::string Prefix;  // "llama" for "llama.block_count"
  // Points into the parser's own FInfo, so Parse writes through it before it moves FInfo out.
  std::optional<uint64_t>* Target;
  uint64_t Value;
};

class TParser {
 public:
  // FLimit never exceeds FSize, and FPos never exceeds FLimit, so the subtractions in Need cannot
  // wrap.
  TParser(TByteSource& source, uint64_t size)
      : FSource(source), FSize(size), FLimit(std::min(size, kGgufMaxHeaderBytes)) {}

  TGgufInfo Parse() {
    // A file shorter than four bytes fails earlier in Need as truncated, without NotGguf.
    if (Read<uint32_t>() != kMagic)
      throw TGgufError{"Non è un file GGUF (firma iniziale errata)", true};
    const uint32_t version = Read<uint32_t>();
    if (version != 2 && version != 3) {
      // Bytes 00 00 00 03 read little-endian give 0x03000000; reversed they give 3, which marks a
      // big-endian file.
      const uint32_t swapped = ((version & 0xFFu) << 24) | ((version & 0xFF00u) << 8) |
                               ((version >> 8) & 0xFF00u) | (version >> 24);
      if (swapped == 2 || swapped == 3) Fail("File GGUF big-endian non supportato");
      Fail("Versione GGUF " + std::to_string(version) + " non supportata (servono 2 o 3)");
    }
    FInfo.Version = version;
    FInfo.TensorCount = Read<uint64_t>();
    FInfo.KeyCount = Read<uint64_t>();
    // Checked before the loop, so an absurd count fails at once with its own message.
    if (FInfo.KeyCount > kGgufMaxKeys) {
      Fail("Troppe chiavi nell'intestazione GGUF: " + std::to_string(FInfo.KeyCount) +
           " (al massimo " + std::to_string(kGgufMaxKeys) + ")");
    }
    for (uint64_t i = 0; i < FInfo.KeyCount; ++i) ReadKeyValue();
    // Resolved only after all keys, because general.architecture may come after its counts. In a
    // "llama" file, "clip.block_count" is dropped, and when a key repeats, the later value wins.
    for (const TArchValue& value : FArchValues) {
      if (value.Prefix == FInfo.Architecture) *value.Target = value.Value;
    }
    return std::move(FInfo);
  }

 private:
  // Fails unless `count` more bytes lie within the file and the reading limit.
  void Need(uint64_t count) const {
    // A read that fits the file but not the limit means the header is too large; otherwise the
    // file ends too soon.
    if (count <= FLimit - FPos) return;
    if (count <= FSize - FPos) Fail("Intestazione GGUF più grande di 16 MiB");
    Fail("Intestazione GGUF troncata");
  }

  void ReadBytes(void* dest, std::size_t count) {
    // Bounds are checked before the source is touched, so neither source ever reads past the file
    // or the limit.
    Need(count);
    if (!FSource.Read(dest, count)) Fail("Errore di lettura del file GGUF");
    FPos += count;
  }

  void SkipBytes(uint64_t count) {
    Need(count);
    if (!FSource.Skip(count)) Fail("Errore di lettura del file GGUF");
    FPos += count;
  }

  template <typename T>
  T Read() {
    // Assembles the value little-endian on any host: bytes 01 02 give the uint16 0x0201.
    std::array<unsigned char, sizeof(T)> bytes{};
    ReadBytes(bytes.data(), bytes.size());
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
    return value;
  }

  uint64_t ReadStringLength() {
    const uint64_t length = Read<uint64_t>();
    // Caps the length before Need and allocation, so a huge length cannot make ReadString
    // allocate.
    if (length > kGgufMaxStringBytes) {
      Fail("Testo troppo lungo nell'intestazione GGUF: " + std::to_string(length) +
           " byte (al massimo " + std::to_string(kGgufMaxStringBytes) + ")");
    }
    return length;
  }

  std::string ReadString() {
    const uint64_t length = ReadStringLength();
    Need(length);  // before allocating
    std::string text(static_cast<std::size_t>(length), '\0');
    ReadBytes(text.data(), text.size());
    return text;
  }

  uint32_t ReadType() {
    const uint32_t type = Read<uint32_t>();
    // Every array and value type passes through here, so later code never sees an unknown code.
    if (type > Float64) Fail("Tipo di valore GGUF sconosciuto: " + std::to_string(type));
    return type;
  }

  // An integer value of any width; nullopt for a negative one.
  std::optional<uint64_t> ReadInteger(uint32_t type) {
    uint64_t raw = 0;
    switch (FixedSize(type)) {
      case 1: raw = Read<uint8_t>(); break;
      case 2: raw = Read<uint16_t>(); break;
      case 4: raw = Read<uint32_t>(); break;
      default: raw = Read<uint64_t>(); break;
    }
    if (IsSigned(type)) {
      const unsigned bits = static_cast<unsigned>(FixedSize(type) * 8);
      if ((raw >> (bits - 1)) & 1u) return std::nullopt;
    }
    return raw;
  }

  void SkipArrayElements(uint32_t elementType, uint64_t count) {
    // Nested arrays would need a recursive walk; they fail instead of being skipped.
    if (elementType == Array) Fail("Array annidato nell'intestazione GGUF non supportato");
    if (elementType == String) {
      // Each string takes at least its 8-byte length, so the loop ends within the limit.
      while (count > 0) {
        const uint64_t skipped = SkipBufferedStrings(count);
        count -= skipped;
        if (skipped == 0) {  // a string across the buffer's end, or a bad length
          // The length is read and checked one string at a time, so a bad length fails here with
          // its message, and a string that straddles the buffer is skipped through the source.
          SkipBytes(ReadStringLength());
          --count;
        }
      }
    } else {
      // One skip covers the whole array; a saturated byte count fails in Need.
      SkipBytes(ArrayBytes(elementType, count));
    }
  }

  // Skips the whole strings (of at most `count`) that lie in the bytes already buffered,
  // in one pass; returns how many. A length over the bounds stops the pass, so the slow
  // path reports it.
  uint64_t SkipBufferedStrings(uint64_t count) {
    // Limits the view to the reading limit, so a string that ends beyond it stays for the slow
    // path to report.
    const uint64_t allowed = FLimit - FPos;
    const auto [data, size] = FSource.Buffered(static_cast<std::size_t>(
        std::min<uint64_t>(allowed, std::numeric_limits<std::size_t>::max())));
    std::size_t at = 0;
    uint64_t skipped = 0;
    // A length field needs eight whole bytes in view.
    while (skipped < count && size - at >= 8) {
      uint64_t length = 0;
      // The file is little-endian, so the memcpy shortcut is valid only on a little-endian host;
      // other hosts assemble the value byte by byte.
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&length, data + at, 8);
      } else {
        for (std::size_t i = 0; i < 8; ++i)
          length |= static_cast<uint64_t>(data[at + i]) << (8 * i);
      }
      // A string not wholly inside the view ends the pass.
      if (length > kGgufMaxStringBytes || length > size - at - 8) break;
      at += 8 + static_cast<std::size_t>(length);
      ++skipped;
    }
    // A single SkipBytes moves FPos and the source together; Need passes because `at` never
    // exceeds `allowed`.
    if (at > 0) SkipBytes(at);
    return skipped;
  }

  void SkipValue(uint32_t type) {
    if (type == String) {
      SkipBytes(ReadStringLength());
    } else if (type == Array) {
      const uint32_t elementType = ReadType();
      SkipArrayElements(elementType, Read<uint64_t>());
    } else {
      // ReadType has already ruled out unknown codes, so the size here is 1, 2, 4 or 8.
      SkipBytes(FixedSize(type));
    }
  }

  // A count: a single integer, or the largest entry of an integer array (per-layer head
  // counts). Anything else is skipped and gives nullopt.
  std::optional<uint64_t> ReadCount(uint32_t type) {
    // A negative integer gives nullopt, so such a key leaves its field empty.
    if (IsInteger(type)) return ReadInteger(type);
    if (type != Array) {
      SkipValue(type);
      return std::nullopt;
    }
    const uint32_t elementType = ReadType();
    const uint64_t count = Read<uint64_t>();
    if (!IsInteger(elementType)) {
      SkipArrayElements(elementType, count);
      return std::nullopt;
    }
    Need(ArrayBytes(elementType, count));  // a lying count fails here, before the loop
    std::optional<uint64_t> largest;
    for (uint64_t i = 0; i < count; ++i) {
      const std::optional<uint64_t> value = ReadInteger(elementType);
      // Negative entries are ignored: [32, 8, 32] gives 32, and an array of only negative entries
      // or no entries gives nullopt.
      if (value && (!largest || *value > *largest)) largest = value;
    }
    return largest;
  }

  void ReadText(uint32_t type, std::string& target) {
    if (type == String) {
      target = ReadString();
    } else {
      SkipValue(type);
    }
  }

  void ReadKeyValue() {
    const std::string key = ReadString();
    const uint32_t type = ReadType();
    // A value that is not a string is skipped and leaves the field as it was.
    if (key == "general.architecture") return ReadText(type, FInfo.Architecture);
    if (key == "general.name") return ReadText(type, FInfo.Name);
    if (key == "general.size_label") return ReadText(type, FInfo.SizeLabel);
    if (key == "general.type") return ReadText(type, FInfo.Type);
    if (key == "general.parameter_count") {
      FInfo.ParameterCount = ReadCount(type);
      return;
    }
    if (key == "general.file_type") {
      const std::optional<uint64_t> value = ReadCount(type);
      // A value above the uint32 range is read but not stored.
      if (value && *value <= std::numeric_limits<uint32_t>::max()) {
        FInfo.FileType = static_cast<uint32_t>(*value);
      }
      return;
    }
    if (key == "split.count") {
      FInfo.SplitCount = ReadCount(type);
      return;
    }
    if (key == "split.no") {
      FInfo.SplitIndex = ReadCount(type);
      return;
    }
    // Matched by suffix, with a non-empty prefix required. "llama.attention.head_count_kv" does
    // not end with ".attention.head_count", so the two head keys never clash.
    static const std::array<std::pair<const char*, std::optional<uint64_t> TGgufInfo::*>, 5>
        kArchKeys = {{
            {".context_length", &TGgufInfo::ContextLength},
            {".block_count", &TGgufInfo::BlockCount},
            {".embedding_length", &TGgufInfo::EmbeddingLength},
            {".attention.head_count", &TGgufInfo::HeadCount},
            {".attention.head_count_kv", &TGgufInfo::HeadCountKv},
        }};
    for (const auto& [suffix, member] : kArchKeys) {
      const std::size_t length = std::strlen(suffix);
      if (key.size() > length && key.compare(key.size() - length, length, suffix) == 0) {
        const std::optional<uint64_t> value = ReadCount(type);
        if (value)
          FArchValues.push_back({key.substr(0, key.size() - length), &(FInfo.*member), *value});
        return;
      }
    }
    // Every other key is skipped by its type without being stored.
    SkipValue(type);
  }

  TByteSource& FSource;
  const uint64_t FSize;
  const uint64_t FLimit;
  // Bytes consumed so far; advanced only after a successful read or skip.
  uint64_t FPos = 0;
  TGgufInfo FInfo;
  std::vector<TArchValue> FArchValues;
};

// Every failure becomes a result instead of an exception, so callers only inspect Error.
TGgufReadResult Run(TByteSource& source, uint64_t size) {
  TGgufReadResult result;
  try {
    TParser parser(source, size);
    result.Info = parser.Parse();
  } catch (const TGgufError& error) {
    result.Error = error.Message;
    result.NotGguf = error.NotGguf;
  } catch (const std::exception&) {
    result.Error = "Memoria insufficiente per leggere l'intestazione GGUF";
  }
  return result;
}

}  // namespace

// Either the general.type or the architecture key marks a projector file.
bool TGgufInfo::IsProjector() const { return Type == "mmproj" || Architecture == "clip"; }

std::string TGgufInfo::Quantisation() const {
  // Empty when the header gave no file type, or gave one that the table does not list.
  return FileType ? GgufFileTypeName(*FileType) : std::string();
}

TGgufReadResult ReadGgufHeader(const void* data, std::size_t size) {
  // Null data is read as empty, so parsing fails at once as truncated.
  if (data == nullptr) size = 0;
  TMemorySource source(static_cast<const unsigned char*>(data));
  return Run(source, size);
}

TGgufReadResult ReadGgufHeaderFile(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  std::ifstream stream;
  if (!error) stream.open(path, std::ios::binary);
  // A size that cannot be read and a file that cannot be opened give the same message, with
  // NotGguf false.
  if (error || !stream) {
    TGgufReadResult result;
    result.Error = "Impossibile aprire il file: " + path;
    return result;
  }
  TFileSource source(stream);
  // The file size bounds the parse even though TFileSource itself reads until the stream ends.
  return Run(source, static_cast<uint64_t>(size));
}

std::string GgufFileTypeName(uint32_t fileType) {
  // llama.cpp's llama_ftype numbers, named as its quantize tool and file names name them.
  static const std::array<std::pair<uint32_t, const char*>, 35> kNames = {{
      {0, "F32"},      {1, "F16"},      {2, "Q4_0"},       {3, "Q4_1"},    {7, "Q8_0"},
      {8, "Q5_0"},     {9, "Q5_1"},     {10, "Q2_K"},      {11, "Q3_K_S"}, {12, "Q3_K_M"},
      {13, "Q3_K_L"},  {14, "Q4_K_S"},  {15, "Q4_K_M"},    {16, "Q5_K_S"}, {17, "Q5_K_M"},
      {18, "Q6_K"},    {19, "IQ2_XXS"}, {20, "IQ2_XS"},    {21, "Q2_K_S"}, {22, "IQ3_XS"},
      {23, "IQ3_XXS"}, {24, "IQ1_S"},   {25, "IQ4_NL"},    {26, "IQ3_S"},  {27, "IQ3_M"},
      {28, "IQ2_S"},   {29, "IQ2_M"},   {30, "IQ4_XS"},    {31, "IQ1_M"},  {32, "BF16"},
      {36, "TQ1_0"},   {37, "TQ2_0"},   {38, "MXFP4_MOE"}, {39, "NVFP4"},  {40, "Q1_0"},
  }};
  // A linear search of the table; any number it does not list gives an empty string.
  for (const auto& [number, name] : kNames) {
    if (number == fileType) return name;
  }
  return {};
}
