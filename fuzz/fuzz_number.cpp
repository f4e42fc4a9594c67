// Number text: whatever parses formats back to text that parses to the same value
// (to 15 digits), and every double formats to text that parses.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/uNumberFormat.h"
#include "fuzz_support.h"

namespace {

void CheckRoundTrip(double value, char separator) {
  if (std::isnan(value) || std::isinf(value)) return;
  for (const std::string& text :
       {FormatGeneral(value, separator), FormatFixed(value, 2, separator)}) {
    const std::optional<double> back = TryParseFloat(text, separator);
    FUZZ_CHECK(back.has_value(), text.c_str());
    if (text == FormatGeneral(value, separator))
      FUZZ_CHECK(std::abs(*back - value) <= std::max(std::abs(value) * 1e-14, 5e-324),
                 text.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof(double)) {
    double raw;
    std::memcpy(&raw, data, sizeof raw);
    CheckRoundTrip(raw, '.');
    CheckRoundTrip(raw, ',');
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char separator : {'.', ','}) {
    if (const std::optional<double> value = TryParseFloat(text, separator))
      CheckRoundTrip(*value, separator);
  }
  if (const std::optional<int32_t> number = TryParseInt32(text)) {
    FUZZ_CHECK(TryParseInt32(std::to_string(*number)) == number, text.c_str());
  }
  return 0;
}
