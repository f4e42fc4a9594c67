/*
 * Reads a meminfo-style file line by line and keeps each "Name: value" line whose value parses,
 * stored in bytes under its name. It then builds a TMemoryInfo from MemTotal and MemAvailable, or
 * from MemFree + Buffers + Cached when MemAvailable is absent. The parser and the lookup lambda
 * share only that name-to-bytes map.
 */
#include "discovery/uMemoryInfo.h"

#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace {

// A "Name:   1234 kB" line's figure in bytes; nullopt for anything else.
std::optional<int64_t> ParseKilobytes(const std::string& rest) {
  std::istringstream stream(rest);
  int64_t value = -1;
  std::string unit;
  // A negative or non-numeric figure makes the whole line count as absent.
  if (!(stream >> value) || value < 0) return std::nullopt;
  stream >> unit;
  // A figure with no unit is returned unscaled, so it is stored as is, not multiplied by 1024.
  if (unit.empty()) return value;  // a bare count (HugePages_Total) is not a size
  if (unit != "kB") return std::nullopt;
  // Guards the multiplication: anything above max/1024 would overflow once scaled to bytes.
  if (value > std::numeric_limits<int64_t>::max() / 1024) return std::nullopt;
  return value * 1024;
}

}  // namespace

std::optional<TMemoryInfo> ReadMemoryInfo(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::map<std::string, int64_t> sizes;
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (const std::optional<int64_t> bytes = ParseKilobytes(line.substr(colon + 1))) {
      // The key is everything before the colon, and emplace keeps the first line when a name
      // repeats.
      sizes.emplace(line.substr(0, colon), *bytes);
    }
  }
  const auto field = [&sizes](const char* name) -> std::optional<int64_t> {
    const auto found = sizes.find(name);
    if (found == sizes.end()) return std::nullopt;
    return found->second;
  };
  const std::optional<int64_t> total = field("MemTotal");
  if (!total) return std::nullopt;
  TMemoryInfo info;
  info.TotalBytes = *total;
  if (const std::optional<int64_t> available = field("MemAvailable")) {
    info.AvailableBytes = *available;
  } else {
    // A missing field adds zero. For example, MemFree 2 GiB, no Buffers and Cached 1 GiB give 3
    // GiB.
    info.AvailableBytes =
        field("MemFree").value_or(0) + field("Buffers").value_or(0) + field("Cached").value_or(0);
  }
  // Available is capped at total, so the fallback sum can never report more RAM than the machine
  // has.
  if (info.AvailableBytes > info.TotalBytes) info.AvailableBytes = info.TotalBytes;
  return info;
}
