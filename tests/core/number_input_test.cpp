/*
 * Checks the decimal input parser and the field parser built on it. ParseDecimalInput turns text
 * into an optional double and accepts either a comma or a point as the one decimal separator.
 * ParseNumberField applies a TNumberFieldRule's range and whole-number check, and on failure
 * builds an Italian message that names the field and echoes the user's text. TSeparatorScope sets
 * the process-wide separator for each test, which shows that parsing never depends on it while the
 * bounds printed in messages do.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "core/uNumberFormat.h"
#include "core/uNumberInput.h"
#include "support/TestSupport.h"

namespace {

// Every case runs once under each separator, so a result that changed with the setting would fail
// one of the two passes. The rejected cases cover mixed or repeated separators, trailing junk, a
// lone separator, infinity, NaN and an exponent that overflows a double.
TEST(NumberInput, BothSeparatorsAreRead) {
  const struct {
    const char* Text;
    // nullopt means the text must be rejected.
    std::optional<double> Value;
  } cases[] = {
      {"0,5", 0.5},
      {"0.5", 0.5},
      {" 0,8 ", 0.8},
      {"1", 1.0},
      {",5", 0.5},
      {"5.", 5.0},
      {"-1,5", -1.5},
      {"1e-1", 0.1},
      {"2,5E1", 25.0},
      // Two separators could mean a thousands group: not guessed.
      {"1.000,5", std::nullopt},
      {"1,000.5", std::nullopt},
      {"1,2,3", std::nullopt},
      {"0..5", std::nullopt},
      {"caldo", std::nullopt},
      {"", std::nullopt},
      {"0,5x", std::nullopt},
      {",", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
  };
  // The user's separator in force makes no difference.
  for (char separator : {'.', ','}) {
    // A fresh scope for each separator, so the inner loop runs once with '.' in force and once
    // with ','.
    TSeparatorScope scope(separator);
    for (const auto& c : cases) {
      const auto value = ParseDecimalInput(c.Text);
      // Presence is compared on its own, so a wrongly accepted or wrongly rejected case is
      // reported even when no value is compared.
      EXPECT_EQ(value.has_value(), c.Value.has_value()) << c.Text;
      if (value && c.Value) {
        EXPECT_DOUBLE_EQ(*value, *c.Value) << c.Text;
      }
    }
  }
}

// Bounds are inclusive: 0 and 5 pass for Temperature while 5,1 fails. Top-K takes whole numbers up
// to 2147483647, the int32 maximum, so 2147483648 is out of range and 4,5 is "not an integer".
// Text that is not a number is quoted in the message, while an out-of-range value is echoed bare.
TEST(NumberInput, FieldsAndTheirRanges) {
  TSeparatorScope scope(',');
  const struct {
    const char* Text;
    const TNumberFieldRule& Rule;
    std::optional<double> Value;
    // Empty on success, otherwise the whole expected message.
    const char* Error;
  } cases[] = {
      {"0,5", TemperatureRule(), 0.5, ""},
      {"0", TemperatureRule(), 0.0, ""},
      {"5", TemperatureRule(), 5.0, ""},
      {"-0", TemperatureRule(), 0.0, ""},
      {"caldo", TemperatureRule(), std::nullopt,
       "Temperature: \"caldo\" non è un numero. Scrivere un numero da 0 a 5, con la virgola o il "
       "punto come separatore decimale (ad esempio 0,8 o 0.8)."},
      {"5,1", TemperatureRule(), std::nullopt,
       "Temperature: 5,1 è fuori dall'intervallo ammesso. Scrivere un numero da 0 a 5, con la "
       "virgola o il punto come separatore decimale (ad esempio 0,8 o 0.8)."},
      {"  ", TemperatureRule(), std::nullopt,
       "Temperature: manca il valore. Scrivere un numero da 0 a 5, con la virgola o il punto come "
       "separatore decimale (ad esempio 0,8 o 0.8)."},
      {"1", TopPRule(), 1.0, ""},
      {"0.95", TopPRule(), 0.95, ""},
      {"1.5", TopPRule(), std::nullopt,
       "Top-P: 1.5 è fuori dall'intervallo ammesso. Scrivere un numero da 0 a 1, con la virgola o "
       "il punto come separatore decimale (ad esempio 0,95 o 0.95)."},
      {"-0,1", TopPRule(), std::nullopt,
       "Top-P: -0,1 è fuori dall'intervallo ammesso. Scrivere un numero da 0 a 1, con la virgola "
       "o il punto come separatore decimale (ad esempio 0,95 o 0.95)."},
      {"40", TopKRule(), 40.0, ""},
      {"0", TopKRule(), 0.0, ""},
      {"2147483647", TopKRule(), 2147483647.0, ""},
      {"-1", TopKRule(), std::nullopt,
       "Top-K: -1 è fuori dall'intervallo ammesso. Scrivere un numero intero da 0 in su (ad "
       "esempio 40)."},
      {"4,5", TopKRule(), std::nullopt,
       "Top-K: \"4,5\" non è un numero intero. Scrivere un numero intero da 0 in su (ad esempio "
       "40)."},
      {"2147483648", TopKRule(), std::nullopt,
       "Top-K: 2147483648 è fuori dall'intervallo ammesso. Scrivere un numero intero da 0 in su "
       "(ad esempio 40)."},
  };
  for (const auto& c : cases) {
    const TNumberFieldResult result = ParseNumberField(c.Text, c.Rule);
    EXPECT_EQ(result.Ok(), c.Value.has_value()) << c.Text;
    if (result.Ok() && c.Value) {
      EXPECT_DOUBLE_EQ(*result.Value, *c.Value) << c.Text;
      // "-0" must come back as plain zero. EXPECT_DOUBLE_EQ treats -0.0 and 0.0 as equal, so the
      // sign bit is checked on its own.
      EXPECT_FALSE(std::signbit(*result.Value)) << c.Text;
    }
    // Checked for every case, so a success must leave Error empty.
    EXPECT_EQ(result.Error, c.Error) << c.Text;
  }
}

TEST(NumberInput, MessageBoundsFollowTheUsersSeparator) {
  TSeparatorScope scope('.');
  // The values are the name, the lower and upper bounds, false for a decimal rather than
  // whole-number field, and the example value, in the order the message uses them.
  const TNumberFieldRule rule{"Soglia", 0.5, 2.5, false, 1.5};
  // With '.' in force the bounds print as 0.5 and 2.5, while the example still shows both
  // spellings with the comma first.
  EXPECT_EQ(ParseNumberField("3", rule).Error,
            "Soglia: 3 è fuori dall'intervallo ammesso. Scrivere un numero da 0.5 a 2.5, con la "
            "virgola o il punto come separatore decimale (ad esempio 1,5 o 1.5).");
}

}  // namespace
