#include "remote/uModelDownload.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/uByteSize.h"
#include "core/uFreeSpace.h"
#include "core/uHfToken.h"
#include "core/uModelNames.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uPaths.h"

namespace fs = std::filesystem;

namespace {

// The file of `part` whole in the models folder: there with its listed size.
bool PartPresent(const THfFile& part, const std::string& modelsFolder) {
  std::error_code error;
  const auto size = fs::file_size(ModelDestination(part.FileName, modelsFolder), error);
  return !modelsFolder.empty() && part.SizeBytes > 0 && !error &&
         size == static_cast<uintmax_t>(part.SizeBytes);
}

// A partial file is looked at under its own lock, without waiting: a download using it
// holds the lock, and then it is not to be touched.
constexpr std::chrono::milliseconds kNoLockWait{0};

// After a pause: the partial file waits for the next download only when that one can
// resume it.
void KeepIfResumable(const std::string& destination, const TWorkCallbacks& callbacks) {
  try {
    TPartFile part(destination, kNoLockWait);
    if (part.Size() == 0) return;
    if (part.Validator().empty()) {
      part.Discard();
      callbacks.Say(
          "La parte scaricata è stata eliminata: il server non permette di riprenderla in "
          "sicurezza.");
    } else {
      callbacks.Say("La parte scaricata (" + FormatByteSize(part.Size()) +
                    ") resta su disco: il prossimo download riprenderà da lì.");
    }
  } catch (const EAppError&) {
    // Taken by another download meanwhile: that one decides.
  }
}

}  // namespace

TWorkCallbacks PausableCallbacks(TWorkCallbacks callbacks, TCancelTest isPaused) {
  callbacks.IsCancelled = [isCancelled = std::move(callbacks.IsCancelled),
                           isPaused = std::move(isPaused)] {
    // Thrown rather than answered: a cancel would take the partial file away.
    if (isPaused && isPaused()) throw EPaused();
    return isCancelled && isCancelled();
  };
  return callbacks;
}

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
  try {
    DownloadFile(BuildResolveUrl(repo, file.FileName), destPath, callbacks.Progress,
                 callbacks.IsCancelled, options);
  } catch (const EPaused&) {
    KeepIfResumable(destPath, callbacks);
    throw;
  }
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
    return PartPresent(part, modelsFolder);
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

int64_t ResumableBytes(const std::vector<THfFile>& files, const std::string& modelsFolder) {
  if (modelsFolder.empty() || files.empty() || !fs::is_directory(modelsFolder)) return 0;
  const auto present = [&modelsFolder](const THfFile& part) {
    return PartPresent(part, modelsFolder);
  };
  int64_t bytes = 0;
  try {
    if (std::all_of(files.begin(), files.end(), present)) return 0;
    for (const THfFile& part : files) {
      if (present(part)) {
        bytes += part.SizeBytes;
        continue;
      }
      try {
        const TPartFile partial(ModelDestination(part.FileName, modelsFolder), kNoLockWait);
        if (!partial.Validator().empty()) bytes += partial.Size();
      } catch (const EAppError&) {
        // In use by a download, or not to be opened: nothing to go on from.
      }
    }
  } catch (const EAppError&) {
    return 0;  // a name no download would save under
  }
  return bytes;
}

void DiscardPartialModel(const std::vector<THfFile>& files, const std::string& modelsFolder) {
  if (modelsFolder.empty() || files.empty() || !fs::is_directory(modelsFolder)) return;
  const auto present = [&modelsFolder](const THfFile& part) {
    return PartPresent(part, modelsFolder);
  };
  if (std::all_of(files.begin(), files.end(), present)) return;
  // The partial files first: one in use stops everything before a whole part is gone.
  for (const THfFile& part : files)
    TPartFile(ModelDestination(part.FileName, modelsFolder), kNoLockWait).Discard();
  for (const THfFile& part : files) {
    if (!present(part)) continue;
    const std::string destination = ModelDestination(part.FileName, modelsFolder);
    std::error_code error;
    if (!fs::remove(destination, error) && error)
      throw EAppError("Impossibile eliminare il file " + destination + ".");
  }
}
