/*
 * Both functions use locale objects of their own through the _l calls, so the locale of the
 * process is never switched.
 */
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include "platform/uLocale.h"

char UserDecimalSeparator() {
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return '.';
  const char* radix = nl_langinfo_l(RADIXCHAR, loc);
  char sep = (radix && radix[0] && !radix[1]) ? radix[0] : '.';
  freelocale(loc);
  return sep;
}

std::optional<double> ParseCNumber(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double parsed = strtod_l(text.c_str(), &end, cLocale);
  // Empty text is refused; otherwise any unread trailing character, such as "1,5" stopping at the
  // comma, makes the parse fail.
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}
