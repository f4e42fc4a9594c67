/*
 * Tests the shared number formatter and parsers. FormatGeneral prints at most 15 significant
 * digits and switches to an E exponent for very small or very large values. FormatFixed rounds to
 * a set number of decimals, with halves going away from zero. TryParseFloat accepts only the
 * separator passed, or the one in force, and TryParseInt32 reads decimal or hexadecimal text that
 * fits in 32 bits. Round-trip tests feed the formatter's output back to the parser, including both
 * ends of the double range, and the last test changes the process-wide separator and then restores
 * it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/uNumberFormat.h"

namespace {

// One value with its expected text under a point and under a comma.
struct TGeneralCase {
  double Value;
  const char* Point;
  const char* Comma;
};

// 1e-6 already takes an exponent while 0.00001 stays plain. Fifteen integer digits print in full,
// but sixteen are rounded to 15 and written with E15. 0.1 + 0.2 prints as 0.3 because 15 digits
// hide the binary error. The exponent carries no plus sign and no leading zeros under either
// separator.
TEST(NumberFormat, GeneralFormatTable) {
  const TGeneralCase cases[] = {
      {0.8, "0.8", "0,8"},
      {0.95, "0.95", "0,95"},
      {0.7, "0.7", "0,7"},
      {0.0, "0", "0"},
      {2.0, "2", "2"},
      {-1.5, "-1.5", "-1,5"},
      {1e-6, "1E-6", "1E-6"},
      {1.5e-7, "1.5E-7", "1,5E-7"},
      {0.00001, "0.00001", "0,00001"},
      {123456789012345.0, "123456789012345", "123456789012345"},
      {1234567890123456.0, "1.23456789012346E15", "1,23456789012346E15"},
      {1e20, "1E20", "1E20"},
      {0.1 + 0.2, "0.3", "0,3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatGeneral(c.Value, '.'), c.Point) << c.Value;
    EXPECT_EQ(FormatGeneral(c.Value, ','), c.Comma) << c.Value;
  }
}

// 1.125 is exact in binary and goes to 1.13. 0.285 and 9.995 are not exact, yet they still round
// up to 0.29 and 10.00. A carry can add a digit, so 999.999 becomes 1000.0, and with 0 decimals no
// separator is printed.
TEST(NumberFormat, FixedRoundsHalvesAwayFromZero) {
  struct {
    double Value;
    int Decimals;
    const char* Text;
  } cases[] = {
      {1.125, 2, "1.13"},   {-1.125, 2, "-1.13"},
      {1.0, 2, "1.00"},     {4500.0 / 1024, 2, "4.39"},
      {0.5, 0, "1"},        {2.5, 0, "3"},
      {1023.99, 0, "1024"}, {0.005, 2, "0.01"},
      {0.0004, 2, "0.00"},  {1.234, 1, "1.2"},
      {15.678, 1, "15.7"},  {999.999, 1, "1000.0"},
      {0.0, 1, "0.0"},      {9.995, 2, "10.00"},
      {0.285, 2, "0.29"},   {1e15, 0, "1000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.Value, c.Decimals, '.'), c.Text) << c.Value;
  EXPECT_EQ(FormatFixed(1.125, 2, ','), "1,13");
  EXPECT_EQ(FormatFixed(3.0, 0, ','), "3");
}

// Accepted: blanks around the text, a sign, an exponent and a missing integer part. Refused: the
// other separator, hexadecimal, inf, nan, an inner space, a lone sign and a dangling exponent.
TEST(NumberFormat, ParseFloatUsesTheSeparatorInForce) {
  EXPECT_DOUBLE_EQ(TryParseFloat("0.7", '.').value_or(-1), 0.7);
  EXPECT_DOUBLE_EQ(TryParseFloat("0,7", ',').value_or(-1), 0.7);
  EXPECT_DOUBLE_EQ(TryParseFloat(" -2.5E3 ", '.').value_or(-1), -2500);
  EXPECT_DOUBLE_EQ(TryParseFloat("1E-6", '.').value_or(-1), 1e-6);
  EXPECT_DOUBLE_EQ(TryParseFloat(".5", '.').value_or(-1), 0.5);

  for (const char* bad : {"0,7", "", " ", "abc", "1.2.3", "1e", "0x10", "inf", "nan", "1 2", "+"})
    EXPECT_FALSE(TryParseFloat(bad, '.').has_value()) << bad;
  EXPECT_FALSE(TryParseFloat("0.7", ',').has_value());
}

TEST(NumberFormat, GeneralTextParsesBackToTheSameValue) {
  // A relative tolerance of 1e-14 allows for rounding to 15 significant digits. The last value is
  // a tiny normal double that prints with a long negative exponent.
  for (double x : {0.8, 0.95, 0.1, 1.0 / 3, 123.456, 1e-6, 2.2250738585072014e-300}) {
    std::optional<double> back = TryParseFloat(FormatGeneral(x, ','), ',');
    ASSERT_TRUE(back) << x;
    EXPECT_NEAR(*back, x, std::abs(x) * 1e-14) << x;
  }
}

// Formatter and parser agree from the smallest to the largest double, the ends where
// 15 digits round past the range included.
TEST(NumberFormat, FormattedTextParsesBackOverTheWholeRange) {
  const double largest = std::numeric_limits<double>::max();
  // Just under the maximum, rounding to 15 digits would give 1.79769313486232E308, which is above
  // the largest double. The final check shows the formatter writes 1.79769313486231E308 instead,
  // so the text still parses.
  for (double x : {largest, -largest, std::nextafter(largest, 0.0), 1.7976931348623149e308, 1e308,
                   std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                   -4.9406564584124654e-324}) {
    const std::string general = FormatGeneral(x, '.');
    const std::optional<double> back = TryParseFloat(general, '.');
    ASSERT_TRUE(back) << general;
    // 15 significant digits; at the bottom of the range what is left of them.
    EXPECT_LE(std::abs(*back - x), std::max(std::abs(x) * 1e-14, 5e-324)) << general;
    // With 0 decimals every integer digit is written, about 309 of them for the maximum. Half a
    // unit of tolerance covers tiny values rounding to 0.
    const std::string fixed = FormatFixed(x, 0, '.');
    const std::optional<double> backFixed = TryParseFloat(fixed, '.');
    ASSERT_TRUE(backFixed) << fixed;
    EXPECT_LE(std::abs(*backFixed - x), std::max(std::abs(x) * 1e-14, 0.5)) << fixed;
  }
  EXPECT_EQ(FormatGeneral(largest, '.'), "1.79769313486231E308");
}

// Hexadecimal is marked by 0x, 0X or $, with any sign placed before the $. Hex is read as 32 bits,
// so $FFFFFFFF wraps to -1, while decimal 2147483648 and nine hex digits overflow. Leading blanks
// are skipped but trailing ones fail.
TEST(NumberFormat, ParseInt32Table) {
  struct {
    const char* Text;
    bool Ok;
    int32_t Value;
  } cases[] = {
      {"4096", true, 4096},
      {"-12", true, -12},
      {"+7", true, 7},
      {"  8", true, 8},
      {"0x2000", true, 8192},
      {"0X1f", true, 31},
      {"$FF", true, 255},
      {"-$10", true, -16},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"$FFFFFFFF", true, -1},
      {"2147483648", false, 0},
      {"$100000000", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"12 ", false, 0},
      {"0x", false, 0},
      {"1.5", false, 0},
      {"-", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TryParseInt32(c.Text), c.Ok ? std::optional<int32_t>(c.Value) : std::nullopt)
        << c.Text;
  }
}

// Calls that pass no separator use the process-wide one, and the old value is put back so later
// tests see it unchanged.
TEST(NumberFormat, SeparatorIsProcessWide) {
  char old = DecimalSeparator();
  SetDecimalSeparator(',');
  EXPECT_EQ(FormatGeneral(0.8), "0,8");
  EXPECT_EQ(FormatFixed(1.5, 1), "1,5");
  EXPECT_EQ(TryParseFloat("0,25"), 0.25);
  EXPECT_FALSE(TryParseFloat("0.25").has_value());
  SetDecimalSeparator(old);
}

}  // namespace
