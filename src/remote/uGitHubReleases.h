#pragma once
// Downloads to disk with progress and cancel, the llama.cpp release lookup on GitHub,
// the choice of an engine archive and its extraction.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/uAppConfig.h"

// ---- Downloads ----

// Progress of a body: bytes received so far, then the declared total (-1 when the
// response declares none, or declares 0).
using TProgressProc = std::function<void(int64_t received, int64_t total)>;
// True means "stop".
using TCancelTest = std::function<bool()>;

// Adapter between the HTTP client's receive-data event and the caller's callables.
class TProgressBridge {
 public:
  TProgressBridge(TProgressProc ACallback, TCancelTest AIsCancelled);
  // A true cancel test sets AAbort and reports nothing; otherwise the callback gets
  // (AReadCount, total).
  void HandleReceiveData(int64_t AContentLength, int64_t AReadCount, bool& AAbort);

 private:
  TProgressProc FCallback;
  TCancelTest FIsCancelled;
};

// Fetches `url` into the file `path` (missing folders are created), blocking the
// calling thread. The body goes to a new file of this call's own beside `path`
// ("<path>.XXXXXX.part"), which replaces `path` only once the whole body has arrived;
// on any failure that partial file is removed and a file that was at `path` before
// stays as it was.
// Throws EAbort when the cancel test answers true (during or after the transfer),
// EAppError "Download fallito: HTTP %d %s" for a status of 400 or above, and
// EAppError with the transport's message otherwise.
void DownloadFile(const std::string& url, const std::string& path,
                  const TProgressProc& progress = {}, const TCancelTest& isCancelled = {});

// ---- GitHub releases ----

// "https://api.github.com", or the value of TOVIMERE_GITHUB_API (read at each call),
// without a trailing slash.
std::string GithubApiBase();

struct TGithubAsset {
  std::string Name;
  std::string DownloadUrl;  // browser_download_url
  int64_t SizeBytes = 0;    // 0 when not published
};

// Which build names the engine archives of a platform carry.
enum class TAssetPlatform { WindowsX64, LinuxX64, LinuxArm64 };

// The platform this program was built for.
TAssetPlatform CurrentAssetPlatform();
// "Windows" or "Linux", as in "...eseguibili Linux attesi.".
std::string AssetPlatformName(TAssetPlatform platform = CurrentAssetPlatform());

// Name fragment of a backend's engine archive ("bin-ubuntu-vulkan-x64", ...).
std::string AssetPatternFor(TLlamaBackend backend);
std::string AssetPatternFor(TLlamaBackend backend, TAssetPlatform platform);
// The CPU archive's fragment, which decides the release.
std::string ReleasePattern(TAssetPlatform platform = CurrentAssetPlatform());
// The fragment of the CUDA runtime archives ("cudart-llama-bin-ubuntu-cu", ...).
std::string CudaRuntimePattern(TAssetPlatform platform = CurrentAssetPlatform());

// The newest of the first 15 releases of `repository` ("owner/name") that has a CPU
// archive for this platform: all its assets, and its tag in `tag`. Throws EAppError
// "GitHub API ha risposto %d: %s", "Risposta GitHub inattesa (non e' un elenco di
// release).", "Nessuna release recente di llama.cpp contiene gli eseguibili <platform>
// attesi.", the over-32-MiB answer's or the transport's message. Never returns an empty
// list. `isCancelled`, asked while the answer is awaited and read, ends it with EAbort.
std::vector<TGithubAsset> FetchLatestRelease(const std::string& repository, std::string& tag,
                                             const TCancelTest& isCancelled = {});

// The assets of one release's "assets" array; those without a name or a download
// address are left out. Throws EAppError when an element is not an object.
std::vector<TGithubAsset> ParseAssets(const nlohmann::json& assets);

// The first asset whose name contains `pattern` (ASCII case ignored). Unless the
// pattern itself names "cudart", CUDA runtime archives are passed over, so the CUDA
// engine is never taken for its runtime. False, and `asset` empty, when none matches
// or the pattern is empty.
bool FindAssetByPattern(const std::vector<TGithubAsset>& assets, const std::string& pattern,
                        TGithubAsset& asset);

// The CUDA version written in an archive name ("cuda-12.4", "cu12.2.0" -> "12.4",
// "12.2"); empty when there is none.
std::string CudaVersionOf(const std::string& assetName);

// The CUDA runtime archive for the engine archive `mainAssetName`: the runtime whose
// CUDA version matches the main archive's, else the first runtime archive.
bool FindCudaRuntimeAsset(const std::vector<TGithubAsset>& assets, const std::string& mainAssetName,
                          TGithubAsset& asset, TAssetPlatform platform = CurrentAssetPlatform());

// ---- Archives ----

struct TExtractOptions {
  // When every entry lies under one top folder, that folder is left out, so its
  // content lands directly in the destination (engine installation).
  bool StripTopFolder = false;
};

// Unpacks a .zip or .tar.gz archive under `destFolder` (created when missing), in
// archive order; existing files are replaced. Permissions (less set-id bits) and
// symbolic links are kept. An entry that would land outside the destination (an
// absolute path, a ".." component, a link leading out, also when followed through the
// links of other entries) stops the extraction with an EAppError before anything is
// written for it; entries already unpacked stay. A link that only a later entry makes
// lead out is removed when the extraction ends, which is then refused the same way.
void ExtractZip(const std::string& archivePath, const std::string& destFolder,
                const TExtractOptions& options = {});
