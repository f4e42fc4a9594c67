#include "remote/uModelDownload.h"

#include <filesystem>

#include "core/uFreeSpace.h"
#include "core/uHfToken.h"
#include "core/uModelNames.h"
#include "platform/uErrors.h"
#include "platform/uPaths.h"

namespace fs = std::filesystem;

std::string ModelDestination(const std::string& fileName, const std::string& modelsFolder) {
  if (HasInvalidPathChars(fileName) || HasInvalidPathChars(modelsFolder))
    throw EAppError("Invalid characters in path");
  const std::string name = RepoFileName(fileName);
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

std::string DownloadModelSet(const THfRepo& repo, const std::vector<THfFile>& parts,
                             const std::string& modelsFolder, const TWorkCallbacks& callbacks,
                             const TDownloadOptions& options) {
  if (parts.empty()) throw EAppError("Nessuna parte del modello da scaricare.");
  int64_t setSize = 0;
  for (const THfFile& part : parts)
    setSize = part.SizeBytes > 0 && setSize >= 0 ? setSize + part.SizeBytes : -1;

  // A part already there with its listed size is kept.
  const auto present = [&modelsFolder](const THfFile& part) {
    std::error_code error;
    const auto size = fs::file_size(ModelDestination(part.FileName, modelsFolder), error);
    return !modelsFolder.empty() && part.SizeBytes > 0 && !error &&
           size == static_cast<uintmax_t>(part.SizeBytes);
  };
  // The whole rest of the set must fit before its first byte, not only each part in turn.
  int64_t needed = 0;
  for (const THfFile& part : parts)
    if (part.SizeBytes > 0 && !present(part)) needed += part.SizeBytes;
  CheckFreeSpace(modelsFolder.empty() ? "." : modelsFolder, needed);

  std::string firstPath;
  int64_t before = 0;  // bytes of the parts already done
  for (const THfFile& part : parts) {
    if (callbacks.Cancelled()) throw EAbort();
    TWorkCallbacks partCallbacks = callbacks;
    if (setSize > 0 && callbacks.Progress)
      partCallbacks.Progress = [&callbacks, before, setSize](int64_t received, int64_t) {
        callbacks.Progress(before + received, setSize);
      };
    std::string path;
    if (present(part)) {
      path = ModelDestination(part.FileName, modelsFolder);
      callbacks.Say("Parte gi\xC3\xA0 presente, non riscaricata: " + part.FileName);
      if (partCallbacks.Progress) partCallbacks.Progress(part.SizeBytes, part.SizeBytes);
    } else {
      path = DownloadModel(repo, part, modelsFolder, partCallbacks, options);
    }
    if (firstPath.empty()) firstPath = path;
    before += part.SizeBytes;
  }
  return firstPath;
}
