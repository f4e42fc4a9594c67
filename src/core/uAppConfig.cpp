#include "core/uAppConfig.h"

#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/uIniFile.h"
#include "core/uNumberFormat.h"
#include "core/uText.h"
#include "platform/uErrors.h"
#include "platform/uPaths.h"

namespace {

constexpr const char* kPaths = "Paths";
constexpr const char* kBackend = "Backend";
constexpr const char* kParams = "Params";
constexpr const char* kWindows = "Finestre";
constexpr const char* kMainWindow = "MainWindow";
constexpr const char* kDownloadWindow = "DownloadWindow";

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(kPathDelim, start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The problems found while loading, in the user's words.
class TLoadProblems {
 public:
  void Add(const std::string& key, const std::string& text, const std::string& kept) {
    FList.push_back("Valore non valido in config.ini: " + key + "=" + text + " (resta " + kept +
                    ").");
  }
  void AddMessage(std::string message) { FList.push_back(std::move(message)); }
  std::vector<std::string> Take() { return std::move(FList); }

 private:
  std::vector<std::string> FList;
};

// An integer setting, taken only when it parses and lies within [min, max]: the range
// the setting can mean (a port, a count), not the window's narrower one.
void ReadInt(const TIniFile& ini, const char* key, int32_t& field, int32_t min, int32_t max,
             TLoadProblems& problems) {
  const auto text = ini.ReadValue(kParams, key);
  if (!text) return;
  const std::optional<int32_t> parsed = TryParseInt32(*text);
  if (parsed && *parsed >= min && *parsed <= max)
    field = *parsed;
  else
    problems.Add(key, *text, std::to_string(field));
}

void ReadFloat(const TIniFile& ini, const char* key, double& field, double min, double max,
               TLoadProblems& problems) {
  const auto text = ini.ReadValue(kParams, key);
  if (!text) return;
  // Written with a point, but files written under a desktop with a decimal comma (and hand
  // edits) hold a comma: a lone number reads the same with either.
  std::optional<double> parsed = TryParseFloat(*text, '.');
  if (!parsed) parsed = TryParseFloat(*text, ',');
  if (parsed && *parsed >= min && *parsed <= max)  // false for NaN
    field = *parsed;
  else
    problems.Add(key, *text, FormatGeneral(field));
}

void ReadPlacement(const TIniFile& ini, const char* key, std::optional<TWindowPlacement>& field,
                   TLoadProblems& problems) {
  const auto text = ini.ReadValue(kWindows, key);
  if (!text) return;
  if (auto placement = ParseWindowPlacement(*text))
    field = placement;
  else
    problems.Add(key, *text, "la posizione predefinita");
}

}  // namespace

TAppConfig::TAppConfig() : TAppConfig(ChooseDataFolders(::AppDir())) {}

TAppConfig::TAppConfig(const std::string& programFolder)
    : TAppConfig(PortableFolders(programFolder)) {}

TAppConfig::TAppConfig(const TDataFolders& folders)
    : FFolders(folders),
      FAppDir(IncludeTrailingDelimiter(folders.DataFolder)),
      FIniPath(PathJoin(folders.ConfigFolder, "config.ini")) {
  ModelsFolder = DefaultModelsFolder();
  BinFolder = DefaultBinFolder();
  Threads = LogicalProcessorCount();
}

std::string TAppConfig::DefaultModelsFolder() const { return PathJoin(FAppDir, "models"); }
std::string TAppConfig::DefaultBinFolder() const { return PathJoin(FAppDir, "bin"); }

std::string TAppConfig::BackendFolder() const { return PathJoin(BinFolder, BackendToStr(Backend)); }

std::string TAppConfig::ToStoredPath(const std::string& folder) const {
  // The relative path, component by component (names compare case-sensitively here).
  std::string relative;
  if (!folder.empty() && folder[0] == kPathDelim) {
    auto base = Components(FAppDir);
    auto target = Components(folder);
    std::size_t common = 0;
    while (common < base.size() && common < target.size() && base[common] == target[common])
      ++common;
    for (std::size_t i = common; i < base.size(); ++i) relative += "../";
    for (std::size_t i = common; i < target.size(); ++i) {
      relative += target[i];
      if (i + 1 < target.size()) relative += kPathDelim;
    }
  } else {
    relative = folder;
  }
  // The program folder itself would be stored as the empty text, which reads back as
  // "unset"; keep it absolute so it survives the round trip.
  if (relative.empty() || relative.rfind("..", 0) == 0 || IsPathRooted(relative)) return folder;
  return relative;
}

std::string TAppConfig::FromStoredPath(const std::string& stored,
                                       const std::string& current) const {
  if (stored.empty()) return current;
  if (HasInvalidPathChars(stored)) throw EAppError("Invalid characters in path");
  if (IsPathRooted(stored)) return stored;
  return NormalizePath(PathJoin(FAppDir, stored));
}

std::vector<std::string> TAppConfig::Load() {
  // An unreadable folder counts as "no file": Save then reports it in the user's words.
  std::error_code ec;
  if (!std::filesystem::exists(FIniPath, ec)) {
    Save();
    return {};
  }
  constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
  constexpr double kMaxDouble = std::numeric_limits<double>::max();
  TLoadProblems problems;
  TIniFile ini(FIniPath);
  if (auto stored = ini.ReadValue(kPaths, "ModelsFolder")) {
    try {
      ModelsFolder = FromStoredPath(*stored, ModelsFolder);
    } catch (const EAppError& e) {
      problems.AddMessage(e.what());
    }
  }
  if (auto selected = ini.ReadValue(kBackend, "Selected")) Backend = StrToBackend(*selected);
  // -1 is "Auto": the server decides from the model and the memory it finds.
  ReadInt(ini, "ContextSize", ContextSize, -1, kMaxInt, problems);
  ReadInt(ini, "Threads", Threads, 1, kMaxInt, problems);
  ReadInt(ini, "GpuLayers", GpuLayers, -1, kMaxInt, problems);  // -1: "Auto" as well
  ReadInt(ini, "BatchSize", BatchSize, 1, kMaxInt, problems);
  ReadFloat(ini, "Temperature", Temperature, 0, kMaxDouble, problems);
  ReadInt(ini, "TopK", TopK, 0, kMaxInt, problems);
  ReadFloat(ini, "TopP", TopP, 0, 1, problems);
  if (auto host = ini.ReadValue(kParams, "Host")) Host = *host;
  ReadInt(ini, "Port", Port, 1, 65535, problems);
  if (auto last = ini.ReadValue(kParams, "LastModelPath")) LastModelPath = *last;
  ReadPlacement(ini, kMainWindow, MainWindowPlacement, problems);
  for (std::string& problem : ReadNetworkAccess(ini, Access)) problems.AddMessage(problem);
  for (std::string& problem : ReadRpcSettings(ini, Rpc)) problems.AddMessage(problem);
  ReadPlacement(ini, kDownloadWindow, DownloadWindowPlacement, problems);
  return problems.Take();
}

void TAppConfig::Save() {
  std::error_code ec;
  std::filesystem::create_directories(ExtractFilePath(FIniPath), ec);
  TIniFile ini(FIniPath);
  ini.WriteString(kPaths, "ModelsFolder", ToStoredPath(ModelsFolder));
  ini.DeleteKey(kPaths, "BinFolder");
  ini.WriteString(kBackend, "Selected", BackendToStr(Backend));
  ini.WriteString(kParams, "ContextSize", std::to_string(ContextSize));
  ini.WriteString(kParams, "Threads", std::to_string(Threads));
  ini.WriteString(kParams, "GpuLayers", std::to_string(GpuLayers));
  ini.WriteString(kParams, "BatchSize", std::to_string(BatchSize));
  // One form whatever the desktop's language, so the file reads the same under any other.
  ini.WriteString(kParams, "Temperature", FormatGeneral(Temperature, '.'));
  ini.WriteString(kParams, "TopK", std::to_string(TopK));
  ini.WriteString(kParams, "TopP", FormatGeneral(TopP, '.'));
  ini.WriteString(kParams, "Host", Host);
  ini.WriteString(kParams, "Port", std::to_string(Port));
  ini.WriteString(kParams, "LastModelPath", LastModelPath);
  WriteNetworkAccess(ini, Access);
  WriteRpcSettings(ini, Rpc);
  for (const auto& [key, placement] :
       {std::pair{kMainWindow, &MainWindowPlacement}, {kDownloadWindow, &DownloadWindowPlacement}})
    if (*placement) ini.WriteString(kWindows, key, FormatWindowPlacement(**placement));
  try {
    ini.UpdateFile();
  } catch (const std::exception& error) {
    throw EAppError("Impossibile salvare le impostazioni in " + FIniPath + ": " + error.what() +
                    ".");
  }
}
