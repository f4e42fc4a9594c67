#pragma once
// Running a short-lived program to its end within a time limit and keeping what it
// printed (standard output and standard error together).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/uProcess.h"

struct TTimedRunResult {
  // errno of a failed start (the program missing, not executable...); 0 when it ran.
  int SpawnError = 0;
  // The program was still running at the limit and was killed.
  bool TimedOut = false;
  // How it ended, once it did: its exit code, or the signal that ended it.
  std::optional<int> ExitCode;
  std::optional<int> Signal;
  // What it printed before it ended or the limit passed (at most the size asked).
  std::string Output;
};

// Starts `request` and waits for it to end, at most `limit`; a program still running
// then is killed and reaped. Never leaves the child behind.
TTimedRunResult RunWithTimeLimit(const TSpawnRequest& request, std::chrono::milliseconds limit,
                                 std::size_t maxOutput = 64 * 1024);
