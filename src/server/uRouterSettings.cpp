#include "server/uRouterSettings.h"

#include <algorithm>
#include <functional>

#include "core/uIniFile.h"
#include "core/uNumberFormat.h"
#include "discovery/uModelFit.h"
#include "platform/uErrors.h"

namespace {

const char* const kSection = "Router";

std::optional<int32_t> ReadNumber(const TIniFile& ini, const char* key, int32_t min, int32_t max,
                                  std::vector<std::string>& problems) {
  const auto text = ini.ReadValue(kSection, key);
  if (!text || text->empty()) return std::nullopt;
  const auto value = TryParseInt32(*text);
  if (!value || *value < min || *value > max) {
    problems.push_back("Valore non valido per " + std::string(key) + " in [Router]: \"" + *text +
                       "\" (atteso un numero da " + std::to_string(min) + " a " +
                       std::to_string(max) + "); resta il valore predefinito.");
    return std::nullopt;
  }
  return value;
}

}  // namespace

TRouterSettings LoadRouterSettings(const std::string& iniPath, std::vector<std::string>& problems) {
  const TIniFile ini(iniPath);
  TRouterSettings settings;
  if (const auto mode = ini.ReadValue(kSection, "Mode")) settings.AllModels = *mode == "all";
  settings.ModelsMax = ReadNumber(ini, "ModelsMax", 0, 1000, problems);
  settings.IdleMinutes =
      ReadNumber(ini, "IdleMinutes", 0, 24 * 60, problems).value_or(settings.IdleMinutes);
  return settings;
}

void SaveRouterSettings(const std::string& iniPath, const TRouterSettings& settings) {
  TIniFile ini(iniPath);
  ini.WriteString(kSection, "Mode", settings.AllModels ? "all" : "one");
  if (settings.ModelsMax)
    ini.WriteString(kSection, "ModelsMax", std::to_string(*settings.ModelsMax));
  else
    ini.DeleteKey(kSection, "ModelsMax");
  ini.WriteString(kSection, "IdleMinutes", std::to_string(settings.IdleMinutes));
  try {
    ini.UpdateFile();
  } catch (const std::exception& error) {
    throw EAppError("Impossibile salvare le impostazioni in " + iniPath + ": " + error.what() +
                    ".");
  }
}

int32_t DefaultModelsMax(std::vector<int64_t> modelBytes, int64_t vramBytes, int64_t ramBytes) {
  std::sort(modelBytes.begin(), modelBytes.end(), std::greater<>());
  const int64_t room = vramBytes > 0 ? vramBytes : ramBytes;
  int32_t count = 0;
  int64_t used = 0;
  for (const int64_t bytes : modelBytes) {
    used += bytes + kFitOverheadBytes;
    if (used > room) break;
    ++count;
  }
  return std::max<int32_t>(count, 1);
}
