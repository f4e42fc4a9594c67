/*
 * Exercises the GGUF header reader on bytes built with a test writer. It covers the model facts
 * taken from known keys, every value type being stepped over, integer counts of any width,
 * per-layer arrays and file-type names. Malformed, truncated or oversized input must each give one
 * exact error text. The file reader is also checked on real files, including vocabularies larger
 * than its read buffer and files cut inside an array. Read wraps the in-memory entry point.
 * ReadError turns a result into its error text, or into a fixed placeholder on success, so one
 * comparison covers both outcomes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uGgufHeader.h"
#include "support/GgufWriter.h"
#include "support/TestSupport.h"

namespace {

using W = TGgufWriter;

TGgufReadResult Read(const std::string& bytes) {
  return ReadGgufHeader(bytes.data(), bytes.size());
}

// A llama-like model header as the converter writes it, with tokenizer arrays in between.
TGgufWriter ModelHeader(uint32_t version) {
  TGgufWriter writer(version);
  // The writer counts fifteen keys here, which is the KeyCount asserted below; file_type 15 is the
  // value expected to be named Q4_K_M.
  writer.Text("general.architecture", "llama")
      .Text("general.type", "model")
      .Text("general.name", "Meta Llama 3.1 8B Instruct")
      .Text("general.size_label", "8B")
      .Integer("general.parameter_count", W::Uint64, 8030261248)
      .U32("llama.block_count", 32)
      .U32("llama.context_length", 131072)
      .U32("llama.embedding_length", 4096)
      .U32("llama.attention.head_count", 32)
      .U32("llama.attention.head_count_kv", 8)
      .F32("llama.rope.freq_base", 500000.0f)
      .U32("general.file_type", 15)
      .TextArray("tokenizer.ggml.tokens", {"<s>", "</s>", "ciao", "è"})
      .IntegerArray("tokenizer.ggml.token_type", W::Int32, {3, 3, 1, 1})
      .Integer("general.quantization_version", W::Uint32, 2);
  return writer;
}

// A success becomes a placeholder text that no expected error equals, so a header that is wrongly
// accepted fails the comparison instead of yielding an empty Error.
std::string ReadError(const TGgufReadResult& result) {
  return result ? "(nessun errore)" : result.Error;
}

TEST(GgufHeader, ReadsTheModelFactsOfVersion2And3) {
  // Versions 2 and 3 are the two accepted by the reader, and both must give identical facts from
  // the same keys.
  for (uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    const TGgufReadResult result = Read(ModelHeader(version).TensorCount(291).Bytes());
    ASSERT_TRUE(result) << result.Error;
    const TGgufInfo& info = *result.Info;
    EXPECT_EQ(info.Version, version);
    EXPECT_EQ(info.TensorCount, 291u);
    EXPECT_EQ(info.KeyCount, 15u);
    EXPECT_EQ(info.Architecture, "llama");
    EXPECT_EQ(info.Type, "model");
    EXPECT_EQ(info.Name, "Meta Llama 3.1 8B Instruct");
    EXPECT_EQ(info.SizeLabel, "8B");
    EXPECT_EQ(info.ParameterCount, 8030261248u);
    EXPECT_EQ(info.FileType, 15u);
    // Expected from FileType 15, matching the name the FileTypeNames test gives for 15.
    EXPECT_EQ(info.Quantisation(), "Q4_K_M");
    EXPECT_EQ(info.ContextLength, 131072u);
    EXPECT_EQ(info.BlockCount, 32u);
    EXPECT_EQ(info.EmbeddingLength, 4096u);
    EXPECT_EQ(info.HeadCount, 32u);
    EXPECT_EQ(info.HeadCountKv, 8u);
    // No split keys and no projector type were written, so SplitCount stays empty and IsProjector
    // is false.
    EXPECT_FALSE(info.SplitCount);
    EXPECT_FALSE(info.IsProjector());
  }
}

TEST(GgufHeader, MissingKeysStayAbsent) {
  // A default writer gives a valid header with no keys; absent facts stay as empty strings or
  // empty optionals, not zero.
  const TGgufReadResult result = Read(TGgufWriter().Bytes());
  ASSERT_TRUE(result) << result.Error;
  EXPECT_EQ(result.Info->Architecture, "");
  EXPECT_FALSE(result.Info->ContextLength);
  EXPECT_FALSE(result.Info->FileType);
  EXPECT_EQ(result.Info->Quantisation(), "");
}

// Every value type is stepped over correctly: the key after it is still read.
TEST(GgufHeader, SkipsEveryValueType) {
  TGgufWriter writer;
  // One key per scalar type, with values near each type's range (200 in u8, 4000000000 in u32,
  // 2^40 in the 64-bit types), so a value skipped with the wrong width would misplace the keys
  // that follow.
  writer.Integer("x.u8", W::Uint8, 200)
      .Integer("x.i8", W::Int8, -3)
      .Integer("x.u16", W::Uint16, 60000)
      .Integer("x.i16", W::Int16, -300)
      .Integer("x.u32", W::Uint32, 4000000000)
      .Integer("x.i32", W::Int32, -70000)
      .F32("x.f32", 1.5f)
      .Boolean("x.bool", true)
      .Text("x.string", "testo")
      .Integer("x.u64", W::Uint64, 1LL << 40)
      .Integer("x.i64", W::Int64, -(1LL << 40))
      .F64("x.f64", 2.25);
  // Each array element type gets its own key, named by the type's number; bool and float arrays
  // are also built through IntegerArray from 1, 2, 3.
  for (W::TType type : {W::Uint8, W::Int8, W::Uint16, W::Int16, W::Uint32, W::Int32, W::Float32,
                        W::Bool, W::Uint64, W::Int64, W::Float64}) {
    writer.IntegerArray("x.array" + std::to_string(type), type, {1, 2, 3});
  }
  // A string array holding an empty string, and an array with no items, cover zero-length items.
  writer.TextArray("x.strings", {"a", "", "ccc"}).IntegerArray("x.empty", W::Uint8, {});
  // The architecture and its context length come last, so they are found only if every earlier
  // value was skipped by exactly its size.
  writer.Text("general.architecture", "qwen2").U32("qwen2.context_length", 32768);
  const TGgufReadResult result = Read(writer.Bytes());
  ASSERT_TRUE(result) << result.Error;
  EXPECT_EQ(result.Info->Architecture, "qwen2");
  EXPECT_EQ(result.Info->ContextLength, 32768u);
}

// Counts are accepted in any integer width; negative or non-integer ones are ignored.
TEST(GgufHeader, CountsOfAnyIntegerWidth) {
  struct TCase {
    W::TType Type;
    int64_t Value;
    std::optional<uint64_t> Expected;
  };
  const TCase cases[] = {
      {W::Uint8, 200, 200u},
      {W::Int8, 100, 100u},
      {W::Int8, -1, std::nullopt},
      {W::Uint16, 65535, 65535u},
      {W::Int16, -2, std::nullopt},
      {W::Uint32, 131072, 131072u},
      {W::Int32, 4096, 4096u},
      {W::Int32, -4096, std::nullopt},
      {W::Uint64, 1LL << 40, 1ULL << 40},
      {W::Int64, -5, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Type) + " " + std::to_string(c.Value));
    const TGgufReadResult result = Read(TGgufWriter()
                                            .Text("general.architecture", "gemma3")
                                            .Integer("gemma3.context_length", c.Type, c.Value)
                                            .Bytes());
    ASSERT_TRUE(result) << result.Error;
    EXPECT_EQ(result.Info->ContextLength, c.Expected);
  }
  // A float is not taken as a count, yet its four bytes must still be skipped: general.name after
  // it has to read back as "dopo".
  const TGgufReadResult asFloat = Read(TGgufWriter()
                                           .Text("general.architecture", "gemma3")
                                           .F32("gemma3.context_length", 8192.0f)
                                           .Text("general.name", "dopo")
                                           .Bytes());
  ASSERT_TRUE(asFloat) << asFloat.Error;
  EXPECT_FALSE(asFloat.Info->ContextLength);
  EXPECT_EQ(asFloat.Info->Name, "dopo");
}

// For per-layer arrays the largest element is taken: 20 from {12, 16, 20, 12} and 5 from {3, 4, 5,
// 0}. A float array is not a count and leaves BlockCount empty.
TEST(GgufHeader, PerLayerHeadCountsGiveTheLargest) {
  const TGgufReadResult result =
      Read(TGgufWriter()
               .Text("general.architecture", "openelm")
               .IntegerArray("openelm.attention.head_count", W::Int32, {12, 16, 20, 12})
               .IntegerArray("openelm.attention.head_count_kv", W::Uint32, {3, 4, 5, 0})
               .IntegerArray("openelm.block_count", W::Float32, {1, 2})  // not a count
               .Bytes());
  ASSERT_TRUE(result) << result.Error;
  EXPECT_EQ(result.Info->HeadCount, 20u);
  EXPECT_EQ(result.Info->HeadCountKv, 5u);
  EXPECT_FALSE(result.Info->BlockCount);
}

// The architecture may come after its keys; keys of other architectures do not count.
TEST(GgufHeader, ArchitectureKeysMatchTheArchitecture) {
  // Only the llama-prefixed 40 is taken. Because general.architecture arrives last, the reader
  // cannot decide on these keys as it meets them.
  const TGgufReadResult result = Read(TGgufWriter()
                                          .U32("llama.block_count", 40)
                                          .U32("mistral.block_count", 7)
                                          .U32("block_count", 9)
                                          .Text("general.architecture", "llama")
                                          .Bytes());
  ASSERT_TRUE(result) << result.Error;
  EXPECT_EQ(result.Info->BlockCount, 40u);
}

TEST(GgufHeader, ProjectorsAndSplits) {
  const TGgufReadResult mmproj = Read(
      TGgufWriter().Text("general.architecture", "clip").Text("general.type", "mmproj").Bytes());
  ASSERT_TRUE(mmproj) << mmproj.Error;
  EXPECT_TRUE(mmproj.Info->IsProjector());

  // An architecture of clip alone, with no type set, also marks a projector.
  TGgufInfo clipOnly;
  clipOnly.Architecture = "clip";
  EXPECT_TRUE(clipOnly.IsProjector());

  // The split keys use 16-bit integers and are read as counts; split.tensors.count is written but
  // not asserted.
  const TGgufReadResult split = Read(TGgufWriter()
                                         .Integer("split.no", W::Uint16, 1)
                                         .Integer("split.count", W::Uint16, 3)
                                         .Integer("split.tensors.count", W::Int32, 291)
                                         .Bytes());
  ASSERT_TRUE(split) << split.Error;
  EXPECT_EQ(split.Info->SplitIndex, 1u);
  EXPECT_EQ(split.Info->SplitCount, 3u);
}

TEST(GgufHeader, FileTypeNames) {
  // Numbers in gaps of the table, such as 4 and 33, and values far past its end give an empty
  // name.
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "F32"},        {1, "F16"},     {2, "Q4_0"},  {7, "Q8_0"},    {10, "Q2_K"},
      {15, "Q4_K_M"},    {17, "Q5_K_M"}, {18, "Q6_K"}, {30, "IQ4_XS"}, {32, "BF16"},
      {38, "MXFP4_MOE"}, {4, ""},        {33, ""},     {1024, ""},     {0xFFFFFFFF, ""},
  };
  for (const auto& [number, name] : cases) EXPECT_EQ(GgufFileTypeName(number), name) << number;
}

// Every prefix of a valid header is a truncated header: an error, never a crash.
TEST(GgufHeader, TruncatedAtEveryByte) {
  const std::string bytes = ModelHeader(3).Bytes();
  // Sizes run from 0 up to one byte short of the whole header, so the prefixes end inside every
  // field in turn.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    // A copy of exactly `size` bytes, so reading past it is caught by ASan.
    const std::vector<char> prefix(bytes.begin(), bytes.begin() + static_cast<long>(size));
    const TGgufReadResult result = ReadGgufHeader(prefix.data(), prefix.size());
    ASSERT_FALSE(result) << "size " << size;
    // A cut anywhere, whether in the magic, the counts, a key or a value, must give the same
    // truncation text and not a magic or type error.
    ASSERT_EQ(result.Error, "Intestazione GGUF troncata") << "size " << size;
  }
  EXPECT_TRUE(Read(bytes));
  // A null pointer with size 0 is reported as a failure.
  EXPECT_FALSE(ReadGgufHeader(nullptr, 0));
}

TEST(GgufHeader, MalformedHeadersGiveErrors) {
  // A length of 2^63-1 in eight little-endian bytes, used below as a string length or an array
  // count far beyond the buffer.
  const std::string huge = W::LE(0x7FFFFFFFFFFFFFFFULL, 8);
  struct TCase {
    const char* What;
    std::string Bytes;
    std::string Error;
  };
  // Version 0x03000000, written little-endian, gives the bytes of 3 in big-endian order, and must
  // be reported as big-endian rather than as an unknown version. The absurd key length case keeps
  // the first 16 bytes of an empty header (magic, version and tensor count), then appends a key
  // count of 1 and a key whose length is huge. An item count such as 2^61 eight-byte values, whose
  // byte size overflows 64 bits, must be reported as truncation and not wrap around.
  const TCase cases[] = {
      {"wrong magic", TGgufWriter().Magic("GGML").Bytes(),
       "Non è un file GGUF (firma iniziale errata)"},
      {"text file", std::string("hello world, not a model at all"),
       "Non è un file GGUF (firma iniziale errata)"},
      {"version 1", TGgufWriter(1).Bytes(), "Versione GGUF 1 non supportata (servono 2 o 3)"},
      {"version 4", TGgufWriter(4).Bytes(), "Versione GGUF 4 non supportata (servono 2 o 3)"},
      {"big-endian", TGgufWriter(0x03000000).Bytes(), "File GGUF big-endian non supportato"},
      {"too many keys", TGgufWriter().KeyCount(10001).Bytes(),
       "Troppe chiavi nell'intestazione GGUF: 10001 (al massimo 10000)"},
      {"absurd key count", TGgufWriter().KeyCount(~0ULL).Bytes(),
       "Troppe chiavi nell'intestazione GGUF: 18446744073709551615 (al massimo 10000)"},
      {"more keys than written", TGgufWriter().Text("a", "b").KeyCount(2).Bytes(),
       "Intestazione GGUF troncata"},
      {"absurd key length",
       TGgufWriter().Bytes().substr(0, 16) + W::LE(1, 8) + huge + "general.name",
       "Testo troppo lungo nell'intestazione GGUF: 9223372036854775807 byte (al massimo 65536)"},
      {"string over 64 KiB", TGgufWriter().Text("general.name", std::string(65537, 'x')).Bytes(),
       "Testo troppo lungo nell'intestazione GGUF: 65537 byte (al massimo 65536)"},
      {"string length past the end",
       TGgufWriter().Raw("general.name", W::String, W::LE(100, 8) + "corto").Bytes(),
       "Intestazione GGUF troncata"},
      {"unknown type", TGgufWriter().Raw("k", 13, W::LE(0, 8)).Bytes(),
       "Tipo di valore GGUF sconosciuto: 13"},
      {"absurd type", TGgufWriter().Raw("k", 0xFFFFFFFF, "").Bytes(),
       "Tipo di valore GGUF sconosciuto: 4294967295"},
      {"unknown array type", TGgufWriter().Raw("k", W::Array, W::LE(99, 4) + W::LE(0, 8)).Bytes(),
       "Tipo di valore GGUF sconosciuto: 99"},
      {"nested array",
       TGgufWriter()
           .Raw("k", W::Array, W::LE(W::Array, 4) + W::LE(1, 8) + W::LE(W::Uint8, 4) + W::LE(0, 8))
           .Bytes(),
       "Array annidato nell'intestazione GGUF non supportato"},
      {"absurd array count", TGgufWriter().Raw("k", W::Array, W::LE(W::Uint64, 4) + huge).Bytes(),
       "Intestazione GGUF troncata"},
      {"array count times size overflows",
       TGgufWriter().Raw("k", W::Array, W::LE(W::Uint64, 4) + W::LE(1ULL << 61, 8)).Bytes(),
       "Intestazione GGUF troncata"},
      {"absurd string array count",
       TGgufWriter().Raw("k", W::Array, W::LE(W::String, 4) + huge + W::GgufString("uno")).Bytes(),
       "Intestazione GGUF troncata"},
      {"string in array over 64 KiB",
       TGgufWriter()
           .Raw("k", W::Array, W::LE(W::String, 4) + W::LE(1, 8) + W::LE(1ULL << 20, 8))
           .Bytes(),
       "Testo troppo lungo nell'intestazione GGUF: 1048576 byte (al massimo 65536)"},
      {"absurd per-layer count",
       TGgufWriter()
           .Text("general.architecture", "llama")
           .Raw("llama.attention.head_count_kv", W::Array, W::LE(W::Uint32, 4) + huge)
           .Bytes(),
       "Intestazione GGUF troncata"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(ReadError(Read(c.Bytes)), c.Error);
  }
}

// 65536 bytes is the longest string accepted; the case of 65537 above gives the length error.
TEST(GgufHeader, StringsUpTo64KiBAreRead) {
  const std::string longest(65536, 'n');
  const TGgufReadResult result = Read(TGgufWriter().Text("general.name", longest).Bytes());
  ASSERT_TRUE(result) << result.Error;
  EXPECT_EQ(result.Info->Name, longest);
}

TEST(GgufHeader, ReadingStopsAt16MiB) {
  // A vocabulary that would take the key/value section past the limit.
  TGgufWriter writer;
  writer.Text("general.architecture", "llama");
  // 17 << 20 = 17825792 one-byte items, more than the 16 MiB cap on the key/value section.
  const uint64_t count = 17 << 20;
  writer.Raw("tokenizer.ggml.scores", W::Array,
             W::LE(W::Uint8, 4) + W::LE(count, 8) + std::string(count, '\x01'));
  // This key after the oversized array is never reached; the cap ends the read first.
  writer.U32("llama.context_length", 4096);
  const std::string bytes = writer.Bytes();
  EXPECT_EQ(ReadError(Read(bytes)), "Intestazione GGUF più grande di 16 MiB");

  // The file reader applies the same 16 MiB cap as the in-memory reader.
  TTempDir dir;
  WriteFile(dir / "big.gguf", bytes);
  EXPECT_EQ(ReadError(ReadGgufHeaderFile(dir / "big.gguf")),
            "Intestazione GGUF più grande di 16 MiB");
}

TEST(GgufHeader, ReadsFilesWithoutTouchingTensorData) {
  TTempDir dir;
  // The header, then bytes standing for tensor data that no header key points into.
  const std::string header = ModelHeader(3).TensorCount(1).Bytes();
  WriteFile(dir / "model.gguf", header + std::string(1 << 20, '\xEE'));
  // The result comes from the header keys alone; the 1 MiB of filler after them is never parsed.
  const TGgufReadResult result = ReadGgufHeaderFile(dir / "model.gguf");
  ASSERT_TRUE(result) << result.Error;
  EXPECT_EQ(result.Info->Architecture, "llama");
  EXPECT_EQ(result.Info->ContextLength, 131072u);
  EXPECT_EQ(result.Info->HeadCountKv, 8u);

  // A vocabulary bigger than the read buffer, its strings across the buffer's fills.
  std::vector<std::string> tokens;
  // 40000 token strings, then a 100000-byte array, put the architecture key far past the first
  // buffer fill, so it is read only if the refills keep the reader's place.
  for (int i = 0; i < 40000; ++i) tokens.push_back("token" + std::to_string(i));
  WriteFile(dir / "vocab.gguf", TGgufWriter()
                                    .TextArray("tokenizer.ggml.tokens", tokens)
                                    .IntegerArray("x", W::Uint8, std::vector<int64_t>(100000, 7))
                                    .Text("general.architecture", "qwen3")
                                    .Bytes());
  const TGgufReadResult vocab = ReadGgufHeaderFile(dir / "vocab.gguf");
  ASSERT_TRUE(vocab) << vocab.Error;
  EXPECT_EQ(vocab.Info->Architecture, "qwen3");

  // Past the read buffer's first fill, a bad length and a file cut inside the array are
  // still caught.
  std::string items;
  // Item 30000 gets a 70000-byte string, over the 65536 limit, placed deep enough in the array to
  // lie beyond the first buffer fill.
  for (int i = 0; i < 40000; ++i)
    items += i == 30000 ? W::LE(70000, 8) + std::string(70000, 'x') : W::GgufString(tokens[i]);
  const std::string badLength =
      TGgufWriter()
          .Raw("tokenizer.ggml.tokens", W::Array, W::LE(W::String, 4) + W::LE(40000, 8) + items)
          .Bytes();
  WriteFile(dir / "bad-length.gguf", badLength);
  EXPECT_EQ(ReadError(ReadGgufHeaderFile(dir / "bad-length.gguf")),
            "Testo troppo lungo nell'intestazione GGUF: 70000 byte (al massimo 65536)");
  const std::string vocabBytes = ReadFile(dir / "vocab.gguf");
  // Each cut lands inside the token array of the vocabulary file, and each must read as truncation
  // rather than as some later parse error.
  for (std::size_t cut : {std::size_t{70000}, std::size_t{65536 + 3}, std::size_t{300001}}) {
    WriteFile(dir / "vocab-cut.gguf", vocabBytes.substr(0, cut));
    EXPECT_EQ(ReadError(ReadGgufHeaderFile(dir / "vocab-cut.gguf")), "Intestazione GGUF troncata")
        << cut;
  }

  // The model header missing its last three bytes must also read as truncated when it comes from a
  // file.
  WriteFile(dir / "cut.gguf", header.substr(0, header.size() - 3));
  EXPECT_EQ(ReadError(ReadGgufHeaderFile(dir / "cut.gguf")), "Intestazione GGUF troncata");
  // A missing path and a directory both give the open error, with the path appended to it.
  EXPECT_EQ(ReadError(ReadGgufHeaderFile(dir / "missing.gguf")),
            "Impossibile aprire il file: " + (dir / "missing.gguf"));
  EXPECT_EQ(ReadError(ReadGgufHeaderFile(dir.Path())), "Impossibile aprire il file: " + dir.Path());
}

}  // namespace
