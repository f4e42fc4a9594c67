#include "core/uByteSize.h"

#include "core/uNumberFormat.h"

std::string FormatByteSize(int64_t bytes, int decimals) {
  constexpr double kKB = 1024.0;
  constexpr double kMB = kKB * 1024.0;
  constexpr double kGB = kMB * 1024.0;
  const double value = bytes < 0 ? 0.0 : static_cast<double>(bytes);
  if (value >= kGB) return FormatFixed(value / kGB, decimals) + " GB";
  if (value >= kMB) return FormatFixed(value / kMB, decimals) + " MB";
  return FormatFixed(value / kKB, 0) + " KB";
}
