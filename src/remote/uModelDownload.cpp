#include "remote/uModelDownload.h"

#include <filesystem>

#include "core/uErrors.h"
#include "platform/uPaths.h"

namespace fs = std::filesystem;

std::string ModelDestination(const std::string& fileName, const std::string& modelsFolder) {
  if (HasInvalidPathChars(fileName) || HasInvalidPathChars(modelsFolder))
    throw EAppError("Invalid characters in path");
  const auto pos = fileName.find_last_of("\\/:");
  const std::string name = pos == std::string::npos ? fileName : fileName.substr(pos + 1);
  if (name.empty() || name == "." || name == "..")
    throw EAppError("Nome di file non valido: " + fileName);
  return modelsFolder.empty() ? name : PathJoin(modelsFolder, name);
}

std::string DownloadModel(const THfRepo& repo, const std::string& fileName,
                          const std::string& modelsFolder, const TWorkCallbacks& callbacks) {
  if (!modelsFolder.empty()) fs::create_directories(modelsFolder);
  const std::string destPath = ModelDestination(fileName, modelsFolder);
  callbacks.Say("Download modello: " + fileName + "...");
  DownloadFile(BuildResolveUrl(repo, fileName), destPath, callbacks.Progress,
               callbacks.IsCancelled);
  callbacks.Say("Modello salvato in: " + destPath);
  return destPath;
}
