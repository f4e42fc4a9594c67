/*
 * Builds the one-line summary for the model list: the name, then the size, quantisation, parameter
 * count and context length. The last three come from the GGUF header when there is one.
 * Quantisation and parameter count fall back to guesses from the file name, and such a line is
 * flagged. FormatParameterCount scales a raw count by steps of a thousand and uses Scaled for the
 * rounding.
 */
#include "discovery/uModelFacts.h"

#include <cmath>

#include "core/uModelNames.h"
#include "core/uNumberFormat.h"
#include "discovery/uModelScanner.h"

namespace {

constexpr const char* kSeparator = " \u2014 ";
constexpr const char* kUnknown = "N/D";  // what the name guesses give when they find nothing

// One decimal at most, none when it is zero.
std::string Scaled(double value, const char* unit) {
  // Rounds to tenths before formatting. For example, 7.24 becomes 7.2 and 8.04 becomes 8.0, which
  // prints as 8.
  return FormatGeneral(std::round(value * 10.0) / 10.0) + unit;
}

}  // namespace

std::string FormatParameterCount(uint64_t count) {
  const auto value = static_cast<double>(count);
  // The first threshold reached picks the unit. Counts below a thousand are printed as the plain
  // integer.
  if (value >= 1e12) return Scaled(value / 1e12, "T");
  if (value >= 1e9) return Scaled(value / 1e9, "B");
  if (value >= 1e6) return Scaled(value / 1e6, "M");
  if (value >= 1e3) return Scaled(value / 1e3, "K");
  return std::to_string(count);
}

std::string FormatModelFacts(const std::string& name, int64_t sizeBytes,
                             const std::optional<TGgufInfo>& header) {
  std::string quant;
  std::string params;
  std::string context;
  if (header) {
    quant = header->Quantisation();
    // The header's own size label wins over the raw count, and a zero count is treated as unknown.
    if (!header->SizeLabel.empty()) {
      params = header->SizeLabel;
    } else if (header->ParameterCount && *header->ParameterCount > 0) {
      params = FormatParameterCount(*header->ParameterCount);
    }
    if (header->ContextLength && *header->ContextLength > 0) {
      context = "ctx " + std::to_string(*header->ContextLength);
    }
  }
  bool guessed = false;
  // Fills a fact only when the header left it empty and the name guess found something. Any fill
  // marks the whole line as guessed. Context is never guessed.
  const auto guess = [&guessed](std::string& fact, const std::string& fromName) {
    if (!fact.empty() || fromName == kUnknown) return;
    fact = fromName;
    guessed = true;
  };
  guess(quant, ExtractQuant(name));
  guess(params, ExtractParamSize(name));

  // The size is passed in whole MiB, truncated, so a file of 1.9 MiB shows as 1.
  std::string text = name + kSeparator + FormatSizeMB(sizeBytes / (1024 * 1024));
  // The facts keep this order: quantisation, parameters, context. Empty ones add no separator.
  for (const std::string* fact : {&quant, &params, &context}) {
    if (!fact->empty()) text += kSeparator + *fact;
  }
  if (guessed) text += " (stima dal nome del file)";
  return text;
}
