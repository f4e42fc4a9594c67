#pragma once
// What an engine build can do beyond serving one model, as its --help tells: router mode
// (several models behind one server) and freeing memory after a time without requests.
// Asking --help takes a child process, so each executable (by path, size and time of
// change) is asked once. Safe to share between threads; call it off the UI thread.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

struct TEngineAbilities {
  // --help answered; false when it could not be asked (the rest is then false too).
  bool Known = false;
  // --models-preset: models behind one router, each in a child of its own.
  bool RouterMode = false;
  // --sleep-idle-seconds: a model unloads its weights after a quiet time.
  bool SleepIdle = false;
  // Why --help could not be asked ("" when Known).
  std::string Error;
};

// The abilities listed in a --help text.
TEngineAbilities ParseEngineHelp(const std::string& helpText);

// How long an engine gets to print its --help.
inline constexpr std::chrono::milliseconds kHelpCheckLimit{10000};

// Runs `<exePath> --help` in the executable's folder, within `limit`.
TEngineAbilities AskEngineAbilities(const std::string& exePath,
                                    std::chrono::milliseconds limit = kHelpCheckLimit);

class TEngineAbilitiesCache {
 public:
  // The abilities of `exePath`, asked once per build of it.
  TEngineAbilities Get(const std::string& exePath);

 private:
  std::mutex FLock;
  std::map<std::string, TEngineAbilities> FKnown;
};
