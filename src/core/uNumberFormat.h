#pragma once
// Numbers as the user sees and types them: one process-wide decimal separator taken
// from the user's locale, without changing the C locale of the process.

#include <cstdint>
#include <optional>
#include <string>

// The separator in force ('.' or ',' in practice). Read from the locale on first use.
char DecimalSeparator();
// Overrides the separator (tests; a settings change).
void SetDecimalSeparator(char separator);
// The radix character of the user's locale (LC_ALL / LC_NUMERIC / LANG), '.' if unknown.
char LocaleDecimalSeparator();

// General format: at most 15 significant digits, no trailing zeros, no thousands
// separator; scientific ("1E-6", "1.5E20") below 1E-5 or beyond 15 integer digits.
std::string FormatGeneral(double value);
std::string FormatGeneral(double value, char separator);

// Fixed notation with `decimals` digits after the separator, halves away from zero
// ("%.2f" of 1.125 gives "1.13"); no separator when `decimals` is 0.
std::string FormatFixed(double value, int decimals);
std::string FormatFixed(double value, int decimals, char separator);

// Parses a decimal number written with the separator in force (optional sign and
// exponent, blanks around it allowed). Nullopt when the text is not such a number.
std::optional<double> TryParseFloat(const std::string& text);
std::optional<double> TryParseFloat(const std::string& text, char separator);

// Parses a 32-bit integer: optional sign, decimal, or hexadecimal after "0x"/"0X"/"$".
// Leading blanks are skipped. Nullopt for empty text, junk or a value out of range.
std::optional<int32_t> TryParseInt32(const std::string& text);
