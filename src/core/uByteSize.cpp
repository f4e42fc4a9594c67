/*
 * Formats byte counts in units of 1024 with FormatFixed, and trims a trailing ",0" for the rounded
 * form.
 */
#include "core/uByteSize.h"

#include "core/uNumberFormat.h"

std::string FormatByteSize(int64_t bytes, int decimals) {
  constexpr double kKB = 1024.0;
  constexpr double kMB = kKB * 1024.0;
  constexpr double kGB = kMB * 1024.0;
  const double value = bytes < 0 ? 0.0 : static_cast<double>(bytes);
  if (value >= kGB) return FormatFixed(value / kGB, decimals) + " GB";
  if (value >= kMB) return FormatFixed(value / kMB, decimals) + " MB";
  // Everything under 1 MB uses KB with no decimals, whatever `decimals` asks for.
  return FormatFixed(value / kKB, 0) + " KB";
}

std::string FormatByteSizeRound(int64_t bytes) {
  std::string text = FormatByteSize(bytes, 1);
  // "16,0 GB" reads as the "16 GB" printed on the box.
  const std::size_t unit = text.find(' ');
  // For example, "16,0 GB" has the space at 4, a '0' at 3 and ',' at 2, so two characters are
  // erased and "16 GB" is left. "500 KB" is untouched because text[2] is not a separator.
  if (unit != std::string::npos && unit >= 2 && text[unit - 1] == '0' &&
      (text[unit - 2] == ',' || text[unit - 2] == '.'))
    text.erase(unit - 2, 2);
  return text;
}
