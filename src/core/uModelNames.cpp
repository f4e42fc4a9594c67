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
  static const TRegex kParamSize(R"((\d+(\.\d+)?)[Bb](?=[-_.\/]|$))");
  std::vector<std::string> groups;
  return kParamSize.Search(repoId, groups) ? groups[1] + "B" : "N/D";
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
  const auto value = static_cast<double>(count);
  if (count >= 1000000) return FormatFixed(value / 1000000.0, 1) + "M";
  if (count >= 1000) return FormatFixed(value / 1000.0, 1) + "K";
  return std::to_string(count);
}
