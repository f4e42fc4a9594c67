#include "remote/uEngineInstall.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/uErrors.h"
#include "core/uSha256.h"
#include "platform/uFiles.h"
#include "platform/uPaths.h"
#include "remote/uArchive.h"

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

std::string InstallEngine(const TEngineInstall& install, const TWorkCallbacks& callbacks) {
  const std::string destFolder = PathJoin(install.BinFolder, BackendToStr(install.Backend));
  // Engine archives for Linux keep everything under one top folder; the engine
  // belongs directly in the backend folder.
  const TExtractOptions extract{install.Platform != TAssetPlatform::WindowsX64};

  fs::create_directories(destFolder);
  const TPrivateTempFolder temp;
  auto downloadAndExtract = [&](const TGithubAsset& asset) {
    const std::string archive = PathJoin(temp.Path(), TempArchiveName(asset.Name));
    const TDeleteAtEnd removeArchive(archive);
    TDownloadOptions options;
    options.Sha256 = ParseGitHubDigest(asset.Digest).value_or("");
    options.Log = callbacks.Log;
    DownloadFile(asset.DownloadUrl, archive, callbacks.Progress, callbacks.IsCancelled, options);
    // Cancelled between the transfer and the extraction: unpack nothing.
    if (callbacks.Cancelled()) throw EAbort();
    callbacks.Say("Estrazione di " + asset.Name + " in " + destFolder + "...");
    ExtractZip(archive, destFolder, extract);
  };

  callbacks.Say("Download di " + install.Engine.Name + "...");
  downloadAndExtract(install.Engine);
  if (install.Backend == TLlamaBackend::lbCuda) {
    // The runtime of the engine's own CUDA version when the release has it.
    if (const auto runtime =
            FindCudaRuntimeAsset(install.ReleaseAssets, install.Engine.Name, install.Platform)) {
      callbacks.Say("Download runtime CUDA aggiuntivo: " + runtime->Name + "...");
      downloadAndExtract(*runtime);
    } else {
      callbacks.Say(
          "Attenzione: pacchetto runtime CUDA (cudart) non trovato tra gli asset. Potrebbe "
          "essere necessario installarlo manualmente.");
    }
  }
  callbacks.Say("Installazione completata in: " + destFolder);
  return destFolder;
}
