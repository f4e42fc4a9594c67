#pragma once
// The settings of the several-models mode, kept in config.ini's [Router] section (beside
// the keys of TAppConfig, which keeps lines it does not know): one model or all, how many
// in memory at once, and after how many idle minutes a model frees its memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TRouterSettings {
  // "Tutti i modelli": the engine starts as a router serving every local model.
  bool AllModels = false;
  // "Modelli in memoria"; nothing: the default for this machine (DefaultModelsMax).
  std::optional<int32_t> ModelsMax;
  // "Libera la memoria dopo N minuti di inattività" (0: never).
  int32_t IdleMinutes = 10;
};

// Reads the [Router] section of `iniPath`; a bad value keeps its default and is named
// in `problems`.
TRouterSettings LoadRouterSettings(const std::string& iniPath, std::vector<std::string>& problems);
// Writes the [Router] section, the rest of the file as it was (replaced as a whole).
// Throws EAppError.
void SaveRouterSettings(const std::string& iniPath, const TRouterSettings& settings);

// How many of the largest models fit together: their sizes (bytes, largest first) with
// the usual margin each, within VRAM when there is some, else within RAM; at least 1.
int32_t DefaultModelsMax(std::vector<int64_t> modelBytes, int64_t vramBytes, int64_t ramBytes);
