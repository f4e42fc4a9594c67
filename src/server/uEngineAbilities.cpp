#include "server/uEngineAbilities.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/uTimedRun.h"
#include "remote/uEngineBuildCache.h"

namespace {

// An option as --help lists it: at the start of a line (after blanks) or after ", ".
bool ListsOption(const std::string& text, const std::string& option) {
  for (std::size_t at = text.find(option); at != std::string::npos;
       at = text.find(option, at + 1)) {
    const std::size_t end = at + option.size();
    const bool endsWord = end >= text.size() || text[end] == ' ' || text[end] == ',' ||
                          text[end] == '\n' || text[end] == '\t' || text[end] == '=';
    if (endsWord) return true;
  }
  return false;
}

}  // namespace

TEngineAbilities ParseEngineHelp(const std::string& helpText) {
  TEngineAbilities abilities;
  abilities.Known = true;
  abilities.RouterMode = ListsOption(helpText, "--models-preset");
  abilities.SleepIdle = ListsOption(helpText, "--sleep-idle-seconds");
  return abilities;
}

TEngineAbilities AskEngineAbilities(const std::string& exePath, std::chrono::milliseconds limit) {
  TSpawnRequest request;
  request.Argv = {exePath, "--help"};
  request.WorkDir = std::filesystem::path(exePath).parent_path().string();
  // The whole text: router options sit far down a long help.
  const TTimedRunResult run = RunWithTimeLimit(request, limit, 1024 * 1024);
  TEngineAbilities abilities;
  if (run.SpawnError != 0)
    abilities.Error = "impossibile avviare " + exePath + ": " + std::strerror(run.SpawnError);
  else if (run.TimedOut)
    abilities.Error = "--help non ha risposto in tempo";
  else if (run.Signal)
    abilities.Error = "--help è terminato dal segnale " + std::to_string(*run.Signal);
  if (!abilities.Error.empty()) return abilities;
  // Some builds end --help with a non-zero code; what they printed still tells.
  return ParseEngineHelp(run.Output);
}

TEngineAbilities TEngineAbilitiesCache::Get(const std::string& exePath) {
  const std::string key = EngineBuildKey(exePath);
  // Held while --help runs: two asks close together run it once.
  const std::lock_guard guard(FLock);
  if (const auto known = FKnown.find(key); known != FKnown.end()) return known->second;
  TEngineAbilities abilities = AskEngineAbilities(exePath);
  // A failed ask is tried again next time: the engine may be mid-install.
  if (abilities.Known) FKnown[key] = abilities;
  return abilities;
}
