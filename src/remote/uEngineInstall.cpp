#include "remote/uEngineInstall.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/uBackend.h"
#include "core/uFreeSpace.h"
#include "core/uSha256.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uPaths.h"
#include "remote/uArchive.h"
#include "remote/uEngineRecord.h"
#include "remote/uEngineStore.h"
#include "remote/uEngineVersion.h"

namespace fs = std::filesystem;

namespace {

// Deletes a file when it goes out of scope, whatever happened.
class TDeleteAtEnd {
 public:
  explicit TDeleteAtEnd(std::string path) : FPath(std::move(path)) {}
  ~TDeleteAtEnd() {
    std::error_code ignored;
    fs::remove(FPath, ignored);
  }
  TDeleteAtEnd(const TDeleteAtEnd&) = delete;
  TDeleteAtEnd& operator=(const TDeleteAtEnd&) = delete;

 private:
  std::string FPath;
};

}  // namespace

std::string TempArchiveName(const std::string& assetName) {
  const auto pos = assetName.find_last_of("\\/");
  std::string name = pos == std::string::npos ? assetName : assetName.substr(pos + 1);
  if (name.empty() || name == "." || name == "..") name = "llama-engine-archive";
  return name;
}

void UnpackEngineArchive(const std::string& archivePath, const std::string& folder,
                         bool liftTopFolder) {
  try {
    ExtractZip(archivePath, folder);
    if (liftTopFolder) LiftSingleTopFolder(folder);
    RefuseLinksLeadingOut(folder);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
}

std::string InstallEngine(const TEngineInstall& install, const TWorkCallbacks& callbacks) {
  TEngineStore store(install.BinFolder, install.Backend);
  const std::string destFolder = store.CurrentFolder();
  // Linux engine archives keep everything under one top folder: the archive is
  // unpacked as it is, in one pass, and that folder's content lifted afterwards.
  // Windows archives are used as they are.
  const bool liftTopFolder = install.Platform != TAssetPlatform::WindowsX64;

  // A leftover staging folder (a crash) goes here; a bin folder that cannot be made
  // stops everything before a byte is fetched.
  const std::string staging = store.PrepareStaging();
  try {
    RemoveStalePrivateTempFolders();
    const TPrivateTempFolder temp;
    std::string engineSha256;
    auto downloadAndExtract = [&](const TGithubAsset& asset, bool engine) {
      // The archive and its unpacked files must fit before its first byte is fetched.
      if (asset.SizeBytes > 0)
        CheckFreeSpace(staging, EngineSpaceNeeded(asset.SizeBytes, asset.SizeBytes));
      const std::string archive = PathJoin(temp.Path(), TempArchiveName(asset.Name));
      const TDeleteAtEnd removeArchive(archive);
      TDownloadOptions options;
      options.ListedSize = asset.SizeBytes > 0 ? asset.SizeBytes : -1;
      options.Sha256 = ParseGitHubDigest(asset.Digest).value_or("");
      options.Log = callbacks.Log;
      DownloadFile(asset.DownloadUrl, archive, callbacks.Progress, callbacks.IsCancelled, options);
      // Cancelled between the transfer and the extraction: unpack nothing.
      if (callbacks.Cancelled()) throw EAbort();
      if (engine) {
        if (!options.Sha256.empty()) {
          engineSha256 = options.Sha256;
        } else {
          TSha256 hash;
          HashFilePrefix(archive, static_cast<int64_t>(fs::file_size(archive)), hash);
          engineSha256 = hash.HexDigest();
        }
      }
      callbacks.Say("Estrazione di " + asset.Name + " in " + destFolder + "...");
      try {
        if (engine) {
          UnpackEngineArchive(archive, staging, liftTopFolder);
        } else {
          // Runtime archives are small and flat; a top folder, if any, goes the old way.
          ExtractZip(archive, staging, TExtractOptions{liftTopFolder});
          // Its links and the engine's may lead elsewhere through one another.
          RefuseLinksLeadingOut(staging);
        }
      } catch (const EAppError& error) {
        throw EAppError("Estrazione di " + asset.Name + " non riuscita: " + error.what());
      }
    };

    callbacks.Say("Download di " + install.Engine.Name + "...");
    downloadAndExtract(install.Engine, true);
    if (install.Backend == TLlamaBackend::lbCuda) {
      // The runtime of the engine's own CUDA version when the release has it.
      if (const auto runtime =
              FindCudaRuntimeAsset(install.ReleaseAssets, install.Engine.Name, install.Platform)) {
        callbacks.Say("Download runtime CUDA aggiuntivo: " + runtime->Name + "...");
        downloadAndExtract(*runtime, false);
      } else {
        callbacks.Say(
            "Attenzione: pacchetto runtime CUDA (cudart) non trovato tra gli asset. Potrebbe "
            "essere necessario installarlo manualmente.");
      }
    }
    if (callbacks.Cancelled()) throw EAbort();

    TEngineRecord record{install.Tag, install.Engine.Name, engineSha256, "", CurrentUtcTimestamp()};
    // Only a build of this system can be tried here; a Windows archive is kept untried.
    if (install.Platform != TAssetPlatform::WindowsX64) {
      try {
        record.VersionLine =
            CheckEngineVersion(PathJoin(staging, kLlamaServerExe), install.VersionLimit).Line;
      } catch (const EAppError& error) {
        throw EAppError(std::string("Verifica del nuovo motore non riuscita: ") + error.what());
      }
      callbacks.Say("Motore verificato: " + record.VersionLine);
    }
    WriteEngineRecord(staging, record);
    store.PromoteStaging();
  } catch (...) {
    store.DiscardStaging();
    throw;
  }
  callbacks.Say("Installazione completata in: " + destFolder);
  return destFolder;
}
