#include <gtest/gtest.h>

#include "core/uText.h"

namespace {

TEST(Text, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(ToLowerAscii("Q4_K_M.GGUF"), "q4_k_m.gguf");
  EXPECT_EQ(ToUpperAscii("iq3_xxs-éÉ"), "IQ3_XXS-éÉ");  // UTF-8 bytes left as they are
  EXPECT_TRUE(SameTextAscii("Charset", "CHARSET"));
  EXPECT_TRUE(SameTextAscii("", ""));
  EXPECT_FALSE(SameTextAscii("cuda", "cuda1"));
  EXPECT_FALSE(SameTextAscii("é", "É"));
  EXPECT_FALSE(SameTextAscii("[", "{"));  // neighbours of the letter ranges are not letters
}

}  // namespace
