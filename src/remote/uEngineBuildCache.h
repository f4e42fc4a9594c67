#pragma once
// Which build an installed engine is, as the main window says it: the engine's record,
// else what --version says. Asking --version may take seconds, so each executable (by
// path, size and time of change) is asked once, also when two threads ask at the same time.
// Safe to share between threads.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "remote/uEngineVersion.h"

// Which build an engine executable is, as a cache key: its path, size and time of change (a
// replaced executable is another build). The caches of what a build says are keyed by it.
std::string EngineBuildKey(const std::string& exePath);

class TEngineBuildCache {
 public:
  // InstalledBackendText for the engine in `folder`; the executable is `exePath`.
  // May run --version (up to its limit): call it off the UI thread.
  std::string Describe(const std::string& backendLabel, const std::string& folder,
                       const std::string& exePath);

 private:
  std::mutex FLock;
  std::map<std::string, std::optional<TEngineVersion>> FVersions;
};
