/*
 * Checks the text shown for a model. FormatParameterCount abbreviates a count with K, M, B or T,
 * and FormatModelFacts joins file name, size, quantisation, parameter count and context with em
 * dashes, preferring header facts and marking name guesses. TSeparatorScope makes the decimal
 * separator a comma for each test, so expected strings read "7,2B".
 */
#include <gtest/gtest.h>

#include <string>

#include "discovery/uModelFacts.h"
#include "support/GgufWriter.h"
#include "support/TestSupport.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

TEST(ModelFacts, ParameterCounts) {
  TSeparatorScope comma(',');
  const std::pair<uint64_t, std::string> cases[] = {
      {8030261248, "8B"}, {7241732096, "7,2B"}, {1543714304, "1,5B"},    {134515008, "134,5M"},
      {999, "999"},       {1500, "1,5K"},       {1234567890123, "1,2T"},
  };
  // 7241732096 gives 7,2B with one decimal, while 8030261248 gives 8B with the zero decimal
  // dropped; 999 stays unabbreviated.
  for (const auto& [count, text] : cases) EXPECT_EQ(FormatParameterCount(count), text) << count;
}

TEST(ModelFacts, FromTheHeader) {
  TSeparatorScope comma(',');
  const std::string bytes = TGgufWriter()
                                .Text("general.architecture", "llama")
                                .Text("general.size_label", "8B")
                                .U32("general.file_type", 15)
                                .U32("llama.context_length", 131072)
                                .Bytes();
  const TGgufReadResult header = ReadGgufHeader(bytes.data(), bytes.size());
  ASSERT_TRUE(header) << header.Error;
  // The header wins over a misleading name.
  EXPECT_EQ(FormatModelFacts("Mix-8x7B-Q2_K.gguf", 7373 * kMiB, header.Info),
            "Mix-8x7B-Q2_K.gguf \u2014 7,20 GB \u2014 Q4_K_M \u2014 8B \u2014 ctx 131072");

  // Without a size label the count is formatted from ParameterCount, and file type 1 shows as F16.
  // No context length means no ctx field, and 500 MiB, under a gigabyte, prints without decimals.
  TGgufInfo counted;
  counted.ParameterCount = 7241732096;
  counted.FileType = 1;
  EXPECT_EQ(FormatModelFacts("model.gguf", 500 * kMiB, counted),
            "model.gguf \u2014 500 MB \u2014 F16 \u2014 7,2B");
}

TEST(ModelFacts, GuessesFromTheNameAreMarked) {
  TSeparatorScope comma(',');
  // With no header, quantisation and size come from the name and the row ends with the file-name
  // estimate marker; 4096 MiB prints as 4,00 GB.
  EXPECT_EQ(FormatModelFacts("Llama-3-8B-Instruct-Q4_K_M.gguf", 4 * 1024 * kMiB, std::nullopt),
            "Llama-3-8B-Instruct-Q4_K_M.gguf \u2014 4,00 GB \u2014 Q4_K_M \u2014 8B"
            " (stima dal nome del file)");
  // A header that is silent on the quantisation: only that is guessed.
  TGgufInfo silent;
  silent.ContextLength = 4096;
  EXPECT_EQ(FormatModelFacts("tiny.Q8_0.gguf", 5 * kMiB, silent),
            "tiny.Q8_0.gguf \u2014 5 MB \u2014 Q8_0 \u2014 ctx 4096 (stima dal nome del file)");
  // Nothing to guess: no marker.
  EXPECT_EQ(FormatModelFacts("modello.gguf", 5 * kMiB, std::nullopt), "modello.gguf \u2014 5 MB");
}

}  // namespace
