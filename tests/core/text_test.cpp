#include <gtest/gtest.h>

#include <string>
#include <utility>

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

TEST(Text, TrimTakesBlanksAndControlCharactersFromTheEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b\tc  ", "a b\tc"},  // inside stays
      {"\r\nvalue\r\r\n", "value"},
      {std::string("\0\x01name\x1f\0", 7), "name"},
      {"!x!", "!x!"},                              // the first byte above the blank is kept
      {"\x7fx\x7f", "\x7fx\x7f"},                  // so is DEL
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space: UTF-8, not a blank byte
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Trim(text), expected) << text;
}

}  // namespace
