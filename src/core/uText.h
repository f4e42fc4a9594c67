#pragma once
// Helpers for protocol, settings and file-name text. They go by ASCII alone, whatever the
// process locale (Qt sets the user's; in a Turkish one the C library's tolower leaves 'I'
// alone).

#include <string>

std::string ToLowerAscii(std::string text);
std::string ToUpperAscii(std::string text);
// Equal when they differ at most in the letter case of A to Z.
bool SameTextAscii(const std::string& a, const std::string& b);

// `text` without the blanks and control characters (bytes up to and including ' ') at its
// ends: what a file, a header or a tool's answer may carry around a value.
std::string Trim(const std::string& text);
