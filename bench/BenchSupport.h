#pragma once
// Small timing helpers shared by the benchmark programs.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

using TClock = std::chrono::steady_clock;

inline double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory in KiB of RUSAGE_SELF or RUSAGE_CHILDREN.
inline long PeakRssKiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

// CPU time this process has used so far (user and system), in seconds: on a shared
// machine it tells the cost apart from the wait for a core.
// With RUSAGE_CHILDREN: what the children already waited for have used.
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is missing.
inline long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}
