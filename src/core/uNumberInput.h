#pragma once
// The server parameters the user types as text, read the way they were meant: a decimal
// number with either a comma or a full stop (one number cannot be ambiguous), checked
// against its range. Text that cannot be used gives a message naming the field and the
// accepted form, never a silent fallback to the previous value.

#include <optional>
#include <string>

struct TNumberFieldRule {
  std::string FieldName;  // as the label shows it
  double Min = 0;
  std::optional<double> Max;  // none: no upper bound
  bool Integer = false;
  double Example = 0;  // shown in the message as the accepted form
};

// Temperature 0 to 5, Top-P 0 to 1, Top-K a whole number from 0 up.
const TNumberFieldRule& TemperatureRule();
const TNumberFieldRule& TopPRule();
const TNumberFieldRule& TopKRule();

struct TNumberFieldResult {
  std::optional<double> Value;  // set when the text is usable
  std::string Error;            // the Italian message otherwise
  bool Ok() const { return Value.has_value(); }
};

// A decimal number with ',' or '.' as separator (at most one of them), optional sign,
// exponent and blanks around it. Nullopt for anything else.
std::optional<double> ParseDecimalInput(const std::string& text);

// Parses `text` for the field of `rule` and checks its range.
TNumberFieldResult ParseNumberField(const std::string& text, const TNumberFieldRule& rule);
