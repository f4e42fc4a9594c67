#pragma once
// Every setting that outlives a run, kept in config.ini beside the executable, and the
// folder layout derived from the program folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uBackend.h"
#include "core/uNetworkAccess.h"
#include "core/uRpcSettings.h"
#include "core/uWindowPlacement.h"
#include "platform/uPaths.h"

class TAppConfig {
 public:
  // `programFolder` is where config.ini, models and bin live; the default chooses from the
  // folder of the running executable (ChooseDataFolders).
  TAppConfig();
  explicit TAppConfig(const std::string& programFolder);
  // config.ini in `folders.ConfigFolder`; models and bin in `folders.DataFolder`.
  explicit TAppConfig(const TDataFolders& folders);

  // Reads config.ini; writes it with the defaults when it is missing. Each key is read
  // on its own: a bad value (text that does not parse, a number out of the range the
  // setting can have, a path with invalid characters) keeps that field as it was and
  // is named in the returned list of problems, and the other keys still load.
  // Throws EAppError "Impossibile salvare le impostazioni in <path>: <why>." when the
  // missing file cannot be made.
  std::vector<std::string> Load();
  // Writes every setting into config.ini, replacing the file as a whole.
  // Throws EAppError "Impossibile salvare le impostazioni in <path>: <why>."; the old
  // file then stays as it was (a config.ini that is a link leading nowhere too).
  void Save();

  // BinFolder joined with the backend's name.
  std::string BackendFolder() const;

  // The models folder as stored: relative to the program folder when inside it.
  std::string ToStoredPath(const std::string& folder) const;
  // The stored text back to a full path; empty text gives `current`.
  std::string FromStoredPath(const std::string& stored, const std::string& current) const;

  const std::string& IniPath() const { return FIniPath; }
  // The folder of bin and the default models folder, with a trailing delimiter: the
  // program folder in portable mode. Stored relative paths are relative to it.
  const std::string& AppDir() const { return FAppDir; }
  const TDataFolders& Folders() const { return FFolders; }
  std::string DefaultModelsFolder() const;
  std::string DefaultBinFolder() const;

  std::string ModelsFolder;
  std::string BinFolder;
  TLlamaBackend Backend = TLlamaBackend::lbCpu;
  int32_t ContextSize = 4096;
  int32_t Threads = 1;
  int32_t GpuLayers = 0;
  int32_t BatchSize = 512;
  double Temperature = 0.8;
  int32_t TopK = 40;
  double TopP = 0.95;
  std::string Host = "127.0.0.1";
  int32_t Port = 8080;
  std::string LastModelPath;
  // The access key's choice and the addresses the server was opened on.
  TNetworkAccess Access;
  // Other PCs' workers and this PC's own sharing.
  TRpcSettings Rpc;
  // Where each window stood when it was last closed; nothing before its first close.
  std::optional<TWindowPlacement> MainWindowPlacement;
  std::optional<TWindowPlacement> DownloadWindowPlacement;

 private:
  TDataFolders FFolders;
  std::string FAppDir;
  std::string FIniPath;
};
