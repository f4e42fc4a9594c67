#include "remote/uModelDownload.h"

#include <filesystem>

#include "core/uErrors.h"
#include "core/uHfToken.h"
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

std::string DownloadModel(const THfRepo& repo, const THfFile& file, const std::string& modelsFolder,
                          const TWorkCallbacks& callbacks, TDownloadOptions options) {
  if (!modelsFolder.empty()) fs::create_directories(modelsFolder);
  const std::string destPath = ModelDestination(file.FileName, modelsFolder);
  callbacks.Say("Download modello: " + file.FileName + "...");
  options.ListedSize = file.SizeBytes > 0 ? file.SizeBytes : -1;
  options.Sha256 = file.Sha256;
  options.BearerToken = FindHfToken().value_or("");
  options.HuggingFace = true;
  options.Log = callbacks.Log;
  DownloadFile(BuildResolveUrl(repo, file.FileName), destPath, callbacks.Progress,
               callbacks.IsCancelled, options);
  callbacks.Say("Modello salvato in: " + destPath);
  return destPath;
}

std::string DownloadModel(const THfRepo& repo, const std::string& fileName,
                          const std::string& modelsFolder, const TWorkCallbacks& callbacks) {
  THfFile file;
  file.FileName = fileName;
  return DownloadModel(repo, file, modelsFolder, callbacks);
}
