/*
 * Turns the text typed into a numeric server field into a checked value or an Italian message.
 * ParseNumberField trims the text and reads it through ParseDecimalInput, which allows a comma or
 * a full stop but not both. It then tests the result for a whole number and for the rule's range.
 * Every failure message ends with AcceptedForm, so it also says what would be accepted. The three
 * rules are function-local statics, built on first call and shared by reference.
 */
#include "core/uNumberInput.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/uNumberFormat.h"
#include "core/uText.h"

namespace {

// "Scrivere un numero da 0 a 5, con la virgola o il punto come separatore decimale
// (ad esempio 0,8 o 0.8)."
std::string AcceptedForm(const TNumberFieldRule& rule) {
  std::string text = rule.Integer ? "Scrivere un numero intero" : "Scrivere un numero";
  text += " da " + FormatGeneral(rule.Min);
  // With no Max the range is open-ended, as for Top-K: "da 0 in su".
  text += rule.Max ? " a " + FormatGeneral(*rule.Max) : std::string(" in su");
  if (rule.Integer) {
    // A whole number needs no separator, so one example is enough.
    text += " (ad esempio " + FormatGeneral(rule.Example) + ").";
  } else {
    text += ", con la virgola o il punto come separatore decimale (ad esempio " +
            FormatGeneral(rule.Example, ',') + " o " + FormatGeneral(rule.Example, '.') + ").";
  }
  return text;
}

}  // namespace

const TNumberFieldRule& TemperatureRule() {
  // Fields in declaration order: name, Min, Max, Integer, Example.
  static const TNumberFieldRule rule{"Temperature", 0, 5, false, 0.8};
  return rule;
}

const TNumberFieldRule& TopPRule() {
  static const TNumberFieldRule rule{"Top-P", 0, 1, false, 0.95};
  return rule;
}

const TNumberFieldRule& TopKRule() {
  static const TNumberFieldRule rule{"Top-K", 0, std::nullopt, true, 40};
  return rule;
}

std::optional<double> ParseDecimalInput(const std::string& input) {
  const auto commas = std::count(input.begin(), input.end(), ',');
  const auto points = std::count(input.begin(), input.end(), '.');
  // "1.000,5" or "1,000.5" could be meant either way: only one separator is read.
  if (commas + points > 1) return std::nullopt;
  std::string text = input;
  // "0,8" becomes "0.8". Passing '.' explicitly makes the read independent of the separator in
  // force.
  std::replace(text.begin(), text.end(), ',', '.');
  return TryParseFloat(text, '.');
}

TNumberFieldResult ParseNumberField(const std::string& input, const TNumberFieldRule& rule) {
  const std::string text = Trim(input);
  const std::string field = rule.FieldName + ": ";
  if (text.empty()) return {std::nullopt, field + "manca il valore. " + AcceptedForm(rule)};

  const std::optional<double> value = ParseDecimalInput(text);
  // std::trunc tests for a whole number: "40" passes for Top-K, "40.5" does not.
  if (!value || (rule.Integer && std::trunc(*value) != *value)) {
    const char* what = rule.Integer ? "\" non è un numero intero. " : "\" non è un numero. ";
    return {std::nullopt, field + "\"" + text + what + AcceptedForm(rule)};
  }
  // A whole number also has to fit the 32-bit parameter it goes to.
  const bool tooBig = (rule.Max && *value > *rule.Max) ||
                      (rule.Integer && *value > std::numeric_limits<int32_t>::max());
  // The 32-bit bound matters for Top-K, which has no Max: "3e9" is a whole number but is still
  // reported as out of range.
  if (*value < rule.Min || tooBig) {
    return {std::nullopt, field + text + " è fuori dall'intervallo ammesso. " + AcceptedForm(rule)};
  }
  // -0.0 compares equal to 0, so "-0" comes back as 0.0.
  return {*value == 0 ? 0.0 : *value, {}};  // no "-0" on the command line
}
