#pragma once
// The llama.cpp release lookup on GitHub and the choice of an engine archive among a
// release's assets.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/uBackend.h"
#include "remote/uDownloadFile.h"

// "https://api.github.com", or the value of TOVIMERE_GITHUB_API (read at each call),
// without a trailing slash.
std::string GithubApiBase();

struct TGithubAsset {
  std::string Name;
  std::string DownloadUrl;  // browser_download_url
  int64_t SizeBytes = 0;    // 0 when not published
  std::string Digest{};     // "sha256:<hex>" as published; empty when not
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

struct TGithubRelease {
  std::string Tag;  // tag_name
  std::vector<TGithubAsset> Assets;
};

// The newest of the first 15 releases of `repository` ("owner/name") that has a CPU
// archive for this platform, with all its assets. Throws EAppError
// "GitHub API ha risposto %d: %s", "Risposta GitHub inattesa (non e' un elenco di
// release).", "Nessuna release recente di llama.cpp contiene gli eseguibili <platform>
// attesi.", the over-32-MiB answer's or the transport's message. Never returns an empty
// asset list. `isCancelled`, asked while the answer is awaited and read, ends it with EAbort.
TGithubRelease FetchLatestRelease(const std::string& repository,
                                  const TCancelTest& isCancelled = {});

// The assets of one release's "assets" array; those without a name or a download
// address are left out. Throws EAppError when an element is not an object.
std::vector<TGithubAsset> ParseAssets(const nlohmann::json& assets);

// The first asset whose name contains `pattern` (ASCII case ignored). Unless the
// pattern itself names "cudart", CUDA runtime archives are passed over, so the CUDA
// engine is never taken for its runtime. Nothing when none matches or the pattern is
// empty.
std::optional<TGithubAsset> FindAssetByPattern(const std::vector<TGithubAsset>& assets,
                                               const std::string& pattern);

// The CUDA version written in an archive name ("cuda-12.4", "cu12.2.0" -> "12.4",
// "12.2"); empty when there is none.
std::string CudaVersionOf(const std::string& assetName);

// The CUDA runtime archive for the engine archive `mainAssetName`: the runtime whose
// CUDA version matches the main archive's, else the first runtime archive; nothing
// when the release has no runtime archive.
std::optional<TGithubAsset> FindCudaRuntimeAsset(const std::vector<TGithubAsset>& assets,
                                                 const std::string& mainAssetName,
                                                 TAssetPlatform platform = CurrentAssetPlatform());
