#pragma once
// Small timing helpers shared by the benchmark programs.

#include <sys/resource.h>

#include <chrono>

using TClock = std::chrono::steady_clock;

inline double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory in KiB of RUSAGE_SELF or RUSAGE_CHILDREN.
inline long PeakRssKiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}
