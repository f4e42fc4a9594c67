#include "core/uNumberFormat.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "platform/uLocale.h"

namespace {

std::atomic<char> gSeparator{0};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Decimal digits of |value| rounded to 15 significant digits: `digits` holds them
// without leading zeros trimmed off the end, `exponent10` is the power of ten of the
// first digit.
struct TDecimal {
  bool Negative = false;
  std::string Digits;  // 15 digits, first non-zero (unless the value is zero)
  int Exponent10 = 0;  // value = 0.d1d2d3... * 10^(Exponent10 + 1)
};

TDecimal ToDecimal15(double value) {
  TDecimal d;
  d.Negative = std::signbit(value) && value != 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", std::fabs(value));
  // buf is "d.dddddddddddddde[+-]xx"
  std::string s(buf);
  auto ePos = s.find('e');
  d.Digits = s.substr(0, 1) + s.substr(2, ePos - 2);
  d.Exponent10 = std::atoi(s.c_str() + ePos + 1);
  // Rounding the largest doubles up to 15 digits passes the largest double: such text
  // would not parse back. Those keep the digits rounded towards zero.
  static const std::string kLargest = "179769313486231";
  if (d.Exponent10 == 308 && d.Digits > kLargest) d.Digits = kLargest;
  return d;
}

// Rounds the digit string `digits` (value = 0.digits * 10^(intDigits)) keeping
// `keep` digits, halves away from zero. Returns the new digits and adjusts intDigits.
void RoundDigits(std::string& digits, int& intDigits, int keep) {
  if (keep < 0) {
    digits = "0";
    intDigits = 1;
    return;
  }
  if (static_cast<int>(digits.size()) <= keep) {
    digits.append(keep - digits.size(), '0');
    return;
  }
  bool up = digits[keep] >= '5';
  digits.resize(keep);
  if (up) {
    int i = keep - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0) {
      ++digits[i];
    } else {
      digits.insert(digits.begin(), '1');
      ++intDigits;
    }
  }
}

}  // namespace

char LocaleDecimalSeparator() { return UserDecimalSeparator(); }

char DecimalSeparator() {
  char sep = gSeparator.load(std::memory_order_relaxed);
  if (sep == 0) {
    sep = LocaleDecimalSeparator();
    char expected = 0;
    if (!gSeparator.compare_exchange_strong(expected, sep)) sep = expected;
  }
  return sep;
}

void SetDecimalSeparator(char separator) { gSeparator.store(separator); }

std::string FormatGeneral(double value) { return FormatGeneral(value, DecimalSeparator()); }

std::string FormatGeneral(double value, char separator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0.0) return "0";
  TDecimal d = ToDecimal15(value);
  while (d.Digits.size() > 1 && d.Digits.back() == '0') d.Digits.pop_back();
  std::string out = d.Negative ? "-" : "";
  const int exp = d.Exponent10;
  if (exp < -5 || exp >= 15) {
    out += d.Digits[0];
    if (d.Digits.size() > 1) {
      out += separator;
      out += d.Digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exp);
    return out;
  }
  if (exp < 0) {
    out += '0';
    out += separator;
    out.append(-exp - 1, '0');
    out += d.Digits;
    return out;
  }
  const int intDigits = exp + 1;
  if (static_cast<int>(d.Digits.size()) <= intDigits) {
    out += d.Digits;
    out.append(intDigits - d.Digits.size(), '0');
  } else {
    out += d.Digits.substr(0, intDigits);
    out += separator;
    out += d.Digits.substr(intDigits);
  }
  return out;
}

std::string FormatFixed(double value, int decimals) {
  return FormatFixed(value, decimals, DecimalSeparator());
}

std::string FormatFixed(double value, int decimals, char separator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (decimals < 0) decimals = 0;
  std::string digits = "0";
  int intDigits = 1;  // value = 0.digits * 10^intDigits
  bool negative = false;
  if (value != 0.0) {
    // Rounding from 15 significant digits first makes 1.125 and 0.285 round as written.
    TDecimal d = ToDecimal15(value);
    negative = d.Negative;
    digits = d.Digits;
    intDigits = d.Exponent10 + 1;
    RoundDigits(digits, intDigits, intDigits + decimals);
  }
  // Lay the digits out with at least one integer digit.
  std::string intPart, fracPart;
  if (intDigits <= 0) {
    intPart = "0";
    fracPart = std::string(-intDigits, '0') + digits;
  } else {
    std::string padded = digits;
    if (static_cast<int>(padded.size()) < intDigits) padded.append(intDigits - padded.size(), '0');
    intPart = padded.substr(0, intDigits);
    fracPart = padded.substr(intDigits);
  }
  fracPart.resize(decimals, '0');
  while (intPart.size() > 1 && intPart[0] == '0') intPart.erase(0, 1);
  bool allZero = intPart == "0" && fracPart.find_first_not_of('0') == std::string::npos;
  std::string out = (negative && !allZero) ? "-" : "";
  out += intPart;
  if (decimals > 0) {
    out += separator;
    out += fracPart;
  }
  return out;
}

std::optional<double> TryParseFloat(const std::string& text) {
  return TryParseFloat(text, DecimalSeparator());
}

std::optional<double> TryParseFloat(const std::string& text, char separator) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  // Validate: [sign] digits [sep digits] [E [sign] digits], at least one mantissa digit.
  std::string plain;
  std::size_t i = b;
  if (text[i] == '+' || text[i] == '-') plain += text[i++];
  int mantissaDigits = 0;
  while (i < e && std::isdigit(static_cast<unsigned char>(text[i]))) {
    plain += text[i++];
    ++mantissaDigits;
  }
  if (i < e && text[i] == separator) {
    plain += '.';
    ++i;
    while (i < e && std::isdigit(static_cast<unsigned char>(text[i]))) {
      plain += text[i++];
      ++mantissaDigits;
    }
  }
  if (mantissaDigits == 0) return std::nullopt;
  if (i < e && (text[i] == 'e' || text[i] == 'E')) {
    plain += 'e';
    ++i;
    if (i < e && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    int expDigits = 0;
    while (i < e && std::isdigit(static_cast<unsigned char>(text[i]))) {
      plain += text[i++];
      ++expDigits;
    }
    if (expDigits == 0) return std::nullopt;
  }
  if (i != e) return std::nullopt;
  // `plain` now uses '.', which strtod reads in the "C" locale the process keeps.
  std::optional<double> parsed = ParseCNumber(plain);
  if (!parsed || std::isinf(*parsed)) return std::nullopt;
  return parsed;
}

std::optional<int32_t> TryParseInt32(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return std::nullopt;
  uint64_t acc = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (hex && std::isxdigit(c))
      digit = std::tolower(c) - 'a' + 10;
    else
      return std::nullopt;
    acc = acc * (hex ? 16 : 10) + digit;
    if (acc > 0xFFFFFFFFull) return std::nullopt;
  }
  int64_t result;
  if (hex) {
    // A hexadecimal literal names 32 bits: $FFFFFFFF is -1.
    result = static_cast<int32_t>(static_cast<uint32_t>(acc));
    if (negative) result = -result;
    if (result > std::numeric_limits<int32_t>::max()) return std::nullopt;
  } else {
    result = negative ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc);
    if (result < std::numeric_limits<int32_t>::min() ||
        result > std::numeric_limits<int32_t>::max())
      return std::nullopt;
  }
  return static_cast<int32_t>(result);
}
