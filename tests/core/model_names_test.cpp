// What model and repository names tell, and the figures listed beside them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/uModelNames.h"
#include "support/TestSupport.h"

namespace {

// Slashes, backslashes and colons all count as separators, so a trailing separator gives an empty
// name and ".." is returned as it stands.
TEST(ModelNames, RepoFileNameIsWhatFollowsTheLastSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {"model.gguf", "model.gguf"},
      {"Q4_K_M/model-00001-of-00002.gguf", "model-00001-of-00002.gguf"},
      {"a/b/c/model.gguf", "model.gguf"},
      {"a\\b\\model.gguf", "model.gguf"},
      {"c:model.gguf", "model.gguf"},
      {"a:b/c\\model.gguf", "model.gguf"},
      {"Q4/", ""},
      {"Q4/..", ".."},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(RepoFileName(path), expected) << path;
}

TEST(ModelNames, ExtractParamSize) {
  // The letter is upper-cased and decimals keep their point. In 8x7B the size 7B is returned, in
  // 30B-A3B the first size, and 7Bit is passed over because a letter follows the B. A name with no
  // slash is read whole.
  const std::pair<std::string, std::string> cases[] = {
      {"acme/Example-7B-Instruct-GGUF", "7B"},
      {"acme/example-1.5b-chat", "1.5B"},
      {"acme/Coder2.5-32B-GGUF", "32B"},
      {"acme/Mix-8x7B", "7B"},
      {"acme/Model-30B-A3B-GGUF", "30B"},
      {"acme/Model-7Bit-13B", "13B"},
      {"acme/tiny-model-GGUF", "N/D"},
      {"acme/x_0.5B.gguf", "0.5B"},
      // The owner's name is not the model's: only the part after it is read.
      {"team7b/tiny", "N/D"},
      {"team7b/tiny-GGUF", "N/D"},
      {"org-70B/Model-8B-GGUF", "8B"},
      {"7B/x", "N/D"},
      {"team7b/", "N/D"},
      // A file name alone, as the local models are read.
      {"Example-7B-Instruct-Q4_K_M.gguf", "7B"},
      {"team7b", "7B"},
      {"", "N/D"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(ExtractParamSize(id), expected) << id;
}

// A quant counts only as its own word just before the .gguf extension, which may be upper case,
// and it is upper-cased, so q8_0 gives Q8_0. A split-part suffix, a trailing .part, fp16 and a
// quant joined to the word before it all give N/D.
TEST(ModelNames, ExtractQuant) {
  const std::pair<std::string, std::string> cases[] = {
      {"Example-7B-Instruct-Q4_K_M.gguf", "Q4_K_M"},
      {"example-7b.q8_0.gguf", "Q8_0"},
      {"Example-7B-IQ3_XXS.gguf", "IQ3_XXS"},
      {"example-7b-f16.gguf", "F16"},
      {"example-7b-F32.gguf", "F32"},
      {"Example-7B-BF16.gguf", "BF16"},
      {"Q5_K_S.gguf", "Q5_K_S"},
      {"Q4_K_M/Example-7B-Q4_K_M.gguf", "Q4_K_M"},
      {"Example-7B-Q4_K_M.GGUF", "Q4_K_M"},
      {"example-Q4_Q8_0.gguf", "Q4_Q8_0"},
      {"example-7b.fp16.gguf", "N/D"},
      {"exampleQ4_0.gguf", "N/D"},
      {"Example-7B-Q4_K_M-00001-of-00002.gguf", "N/D"},
      {"Example-7B-Q4_K_M.gguf.part", "N/D"},
      {"", "N/D"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ExtractQuant(name), expected) << name;
}

// ---- Number formats ----

struct TFormatCase {
  // Point and Comma are the texts expected for Value with each decimal separator.
  int64_t Value;
  std::string Point;
  std::string Comma;
};

// Units are powers of 1024: whole KB below 1 MiB, whole MB below 1 GiB, then GB with two decimals.
// For example, 4683072000 / 1073741824 = 4.361 gives 4.36, while 1048575 bytes rounds to 1024 KB.
TEST(ModelNameFormats, FormatBytes) {
  const TFormatCase cases[] = {
      {0, "0 KB", "0 KB"},
      {2048, "2 KB", "2 KB"},
      {1048575, "1024 KB", "1024 KB"},
      {1048576, "1 MB", "1 MB"},
      {734003200, "700 MB", "700 MB"},
      {1073741823, "1024 MB", "1024 MB"},
      {1073741824, "1.00 GB", "1,00 GB"},
      {4683072000, "4.36 GB", "4,36 GB"},
      {1207959552, "1.13 GB", "1,13 GB"},  // 1.125: halves away from zero
      {1536, "2 KB", "2 KB"},              // 1.5 KB
  };
  for (const auto& c : cases) {
    {
      // The inner block ends the point scope before the comma scope begins, so each call sees only
      // one separator.
      TSeparatorScope point('.');
      EXPECT_EQ(FormatBytes(c.Value), c.Point) << c.Value;
    }
    TSeparatorScope comma(',');
    EXPECT_EQ(FormatBytes(c.Value), c.Comma) << c.Value;
  }
}

TEST(ModelNameFormats, FormatCount) {
  // Steps of 1000 with one decimal. A value that rounds to 1000.0 of a unit moves to the next
  // unit: 999950 is 999.95K, which rounds to 1000.0K and is shown as 1.0M. G is the last unit, so
  // larger values keep growing there, and -5 is shown as it stands.
  const TFormatCase cases[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1.0K", "1,0K"},
      {1049, "1.0K", "1,0K"},
      {1050, "1.1K", "1,1K"},  // 1.05: halves away from zero
      {1234, "1.2K", "1,2K"},
      {1250, "1.3K", "1,3K"},
      {15678, "15.7K", "15,7K"},
      {999949, "999.9K", "999,9K"},
      // Rounded up to a thousand of a unit: the next unit.
      {999950, "1.0M", "1,0M"},
      {999999, "1.0M", "1,0M"},
      {1000000, "1.0M", "1,0M"},
      {1049999, "1.0M", "1,0M"},
      {1050000, "1.1M", "1,1M"},
      {2345678, "2.3M", "2,3M"},
      {999949999, "999.9M", "999,9M"},
      {999950000, "1.0G", "1,0G"},
      {1000000000, "1.0G", "1,0G"},
      {1234567890123, "1234.6G", "1234,6G"},
      {INT64_MAX, "9223372036.9G", "9223372036,9G"},
      {-5, "-5", "-5"},
  };
  for (const auto& c : cases) {
    {
      TSeparatorScope point('.');
      EXPECT_EQ(FormatCount(c.Value), c.Point) << c.Value;
    }
    TSeparatorScope comma(',');
    EXPECT_EQ(FormatCount(c.Value), c.Comma) << c.Value;
  }
}

}  // namespace
