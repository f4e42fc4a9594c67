#pragma once
// Letter-case helpers for protocol and file-name text. They change only the ASCII letters
// A to Z, whatever the process locale (Qt sets the user's; in a Turkish one the C library's
// tolower leaves 'I' alone).

#include <string>

std::string ToLowerAscii(std::string text);
std::string ToUpperAscii(std::string text);
// Equal when they differ at most in the letter case of A to Z.
bool SameTextAscii(const std::string& a, const std::string& b);
