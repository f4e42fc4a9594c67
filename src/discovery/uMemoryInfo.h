#pragma once
// The machine's RAM, as the kernel reports it in /proc/meminfo.

#include <cstdint>
#include <optional>
#include <string>

struct TMemoryInfo {
  int64_t TotalBytes = 0;
  // What new programs can use without swapping (MemAvailable; on kernels without it,
  // MemFree + Buffers + Cached).
  int64_t AvailableBytes = 0;
};

// Reads a meminfo file (the real one by default; tests pass their own). Nullopt when it
// cannot be read or states no MemTotal.
std::optional<TMemoryInfo> ReadMemoryInfo(const std::string& path = "/proc/meminfo");
