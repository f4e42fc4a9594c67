#pragma once
// The user's regional number settings, read without changing the locale of the process.

#include <optional>
#include <string>

// The radix character of the user's locale (LC_ALL / LC_NUMERIC / LANG), '.' if unknown.
char UserDecimalSeparator();

// `text` read as a number in the "C" notation (full stop, optional exponent), whatever
// the user's locale; nullopt unless the whole text is that number. Out-of-range values
// come back as infinity (or as zero when too small), as strtod gives them.
std::optional<double> ParseCNumber(const std::string& text);
