#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/uProcessMemory.h"

std::optional<int64_t> ProcessResidentBytes(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // "VmRSS:	  123456 kB"; a zombie or a kernel thread has no such line.
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    char* end = nullptr;
    const long long kib = std::strtoll(line.c_str() + 6, &end, 10);
    if (end == line.c_str() + 6 || kib < 0) return std::nullopt;
    return static_cast<int64_t>(kib) * 1024;
  }
  return std::nullopt;
}
