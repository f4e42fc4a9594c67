#include "core/uModelNames.h"

#include <vector>

#include "core/uNumberFormat.h"
#include "core/uRegex.h"
#include "core/uText.h"

std::string RepoFileName(const std::string& repoPath) {
  const std::size_t cut = repoPath.find_last_of("\\/:");
  return cut == std::string::npos ? repoPath : repoPath.substr(cut + 1);
}

std::string ExtractParamSize(const std::string& repoId) {
  static const TRegex kParamSize(R"((\d+(\.\d+)?)[Bb](?=[-_.]|$))");
  std::vector<std::string> groups;
  // The owner's name says nothing of the model ("team7b/tiny" is no 7B model).
  return kParamSize.Search(RepoFileName(repoId), groups) ? groups[1] + "B" : "N/D";
}

std::string ExtractQuant(const std::string& fileName) {
  static const TRegex kQuant(R"((?:^|[.\-_])((?:IQ|Q)\d+(?:_[A-Z0-9]+)*|F16|F32|BF16)\.gguf$)",
                             true);
  std::vector<std::string> groups;
  // Byte-wise matching: the label can only hold ASCII, so ASCII upper-casing suffices.
  return kQuant.Search(fileName, groups) ? ToUpperAscii(groups[1]) : "N/D";
}

std::string FormatBytes(int64_t bytes) {
  constexpr int64_t kGiB = 1024LL * 1024 * 1024;
  constexpr int64_t kMiB = 1024LL * 1024;
  const auto value = static_cast<double>(bytes);
  if (bytes >= kGiB) return FormatFixed(value / static_cast<double>(kGiB), 2) + " GB";
  if (bytes < kMiB) return FormatFixed(value / 1024.0, 0) + " KB";
  return FormatFixed(value / static_cast<double>(kMiB), 0) + " MB";
}

std::string FormatCount(int64_t count) {
  if (count < 1000) return std::to_string(count);
  // Tenths of the unit, halves away from zero, in integers: exact at every size.
  const auto tenthsOf = [count](int64_t unit) {
    const int64_t step = unit / 10;
    return count / step + (count % step * 2 >= step ? 1 : 0);
  };
  // The unit follows the rounded figure, so 999,999 reads "1.0M" and never "1000.0K".
  int64_t tenths = tenthsOf(1000);
  char suffix = 'K';
  if (tenths >= 10000) {
    tenths = tenthsOf(1000000);
    suffix = 'M';
  }
  if (tenths >= 10000) {
    tenths = tenthsOf(1000000000);
    suffix = 'G';
  }
  return std::to_string(tenths / 10) + DecimalSeparator() + static_cast<char>('0' + tenths % 10) +
         suffix;
}
