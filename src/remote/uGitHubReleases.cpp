#include "remote/uGitHubReleases.h"

#include <cstdlib>
#include <utility>

#include "core/uText.h"
#include "platform/uErrors.h"
#include "remote/uApiError.h"
#include "remote/uHttpClient.h"
#include "remote/uJsonRead.h"
#include "remote/uRegex.h"

namespace {

constexpr const char* kDefaultGithubApi = "https://api.github.com";
// The release list asks for this many; more in an answer are not looked at.
constexpr int kReleasesAsked = 15;

struct TPlatformPatterns {
  const char* Cpu;
  const char* Cuda;
  const char* Vulkan;
  const char* CudaRuntime;
  const char* Name;
};

// The build names of llama.cpp's release archives for each platform.
const TPlatformPatterns& PatternsOf(TAssetPlatform platform) {
  static const TPlatformPatterns kWindows{"win-cpu-x64", "win-cuda", "win-vulkan-x64",
                                          "cudart-llama-bin-win-cu", "Windows"};
  static const TPlatformPatterns kLinuxX64{"bin-ubuntu-x64", "bin-ubuntu-cuda",
                                           "bin-ubuntu-vulkan-x64", "cudart-llama-bin-ubuntu-cu",
                                           "Linux"};
  static const TPlatformPatterns kLinuxArm64{"bin-ubuntu-arm64", "bin-ubuntu-cuda",
                                             "bin-ubuntu-vulkan-arm64",
                                             "cudart-llama-bin-ubuntu-cu", "Linux"};
  switch (platform) {
    case TAssetPlatform::WindowsX64: return kWindows;
    case TAssetPlatform::LinuxArm64: return kLinuxArm64;
    case TAssetPlatform::LinuxX64: break;
  }
  return kLinuxX64;
}

}  // namespace

// ---- GitHub releases ----

std::string GithubApiBase() {
  const char* value = std::getenv("TOVIMERE_GITHUB_API");
  std::string base = value && *value ? value : kDefaultGithubApi;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

TAssetPlatform CurrentAssetPlatform() {
#if defined(_WIN32)
  return TAssetPlatform::WindowsX64;
#elif defined(__aarch64__)
  return TAssetPlatform::LinuxArm64;
#else
  return TAssetPlatform::LinuxX64;
#endif
}

std::string AssetPlatformName(TAssetPlatform platform) { return PatternsOf(platform).Name; }

std::string AssetPatternFor(TLlamaBackend backend) {
  return AssetPatternFor(backend, CurrentAssetPlatform());
}

std::string AssetPatternFor(TLlamaBackend backend, TAssetPlatform platform) {
  const TPlatformPatterns& patterns = PatternsOf(platform);
  switch (backend) {
    case TLlamaBackend::lbCuda: return patterns.Cuda;
    case TLlamaBackend::lbVulkan: return patterns.Vulkan;
    case TLlamaBackend::lbCpu: break;
  }
  return patterns.Cpu;
}

std::string ReleasePattern(TAssetPlatform platform) { return PatternsOf(platform).Cpu; }

std::string CudaRuntimePattern(TAssetPlatform platform) { return PatternsOf(platform).CudaRuntime; }

TGithubRelease FetchLatestRelease(const std::string& repository, const TCancelTest& isCancelled) {
  THttpClient client;
  client.SetHeader("User-Agent", "Tovimere");
  client.SetHeader("Accept", "application/vnd.github+json");
  // The client caps the answer's size.
  if (isCancelled) client.IsCancelled = isCancelled;
  const THttpResponse response =
      client.Get(GithubApiBase() + "/repos/" + repository + "/releases?per_page=15");
  if (isCancelled && isCancelled()) throw EAbort();
  if (response.StatusCode != 200)
    throw ApiRefusal("GitHub", response.StatusCode, response.ReasonPhrase);

  const nlohmann::json releases = json_read::Parse(response.Body);
  if (releases.is_discarded() || !releases.is_array())
    throw EAppError("Risposta GitHub inattesa (non e' un elenco di release).");

  const std::string pattern = ReleasePattern();
  int walked = 0;
  for (const auto& element : releases) {
    if (walked++ == kReleasesAsked) break;
    const nlohmann::json& release = json_read::AsObject(element);
    const auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) continue;
    std::vector<TGithubAsset> parsed = ParseAssets(*assets);
    if (FindAssetByPattern(parsed, pattern))
      return TGithubRelease{json_read::Text(release, "tag_name"), std::move(parsed)};
  }
  throw EAppError("Nessuna release recente di llama.cpp contiene gli eseguibili " +
                  AssetPlatformName() + " attesi.");
}

std::vector<TGithubAsset> ParseAssets(const nlohmann::json& assets) {
  std::vector<TGithubAsset> result;
  if (!assets.is_array()) return result;
  for (const auto& element : assets) {
    const nlohmann::json& item = json_read::AsObject(element);
    TGithubAsset asset;
    asset.Name = json_read::Text(item, "name");
    asset.DownloadUrl = json_read::Text(item, "browser_download_url");
    asset.SizeBytes = json_read::Int64(item, "size");
    asset.Digest = json_read::Text(item, "digest");
    if (!asset.Name.empty() && !asset.DownloadUrl.empty()) result.push_back(std::move(asset));
  }
  return result;
}

std::optional<TGithubAsset> FindAssetByPattern(const std::vector<TGithubAsset>& assets,
                                               const std::string& pattern) {
  if (pattern.empty()) return std::nullopt;
  const std::string wanted = ToLowerAscii(pattern);
  // "win-cuda" also occurs in the runtime archives' names; those are only wanted when
  // asked for by name.
  const bool runtimeWanted = wanted.find("cudart") != std::string::npos;
  for (const auto& candidate : assets) {
    const std::string name = ToLowerAscii(candidate.Name);
    if (!runtimeWanted && name.find("cudart") != std::string::npos) continue;
    if (name.find(wanted) != std::string::npos) return candidate;
  }
  return std::nullopt;
}

std::string CudaVersionOf(const std::string& assetName) {
  static const TRegex kVersion(R"(cu(?:da)?-?(\d+\.\d+))", true);
  std::vector<std::string> groups;
  return kVersion.Search(assetName, groups) ? groups[1] : std::string();
}

std::optional<TGithubAsset> FindCudaRuntimeAsset(const std::vector<TGithubAsset>& assets,
                                                 const std::string& mainAssetName,
                                                 TAssetPlatform platform) {
  const std::string pattern = ToLowerAscii(CudaRuntimePattern(platform));
  const std::string version = CudaVersionOf(mainAssetName);
  const TGithubAsset* first = nullptr;
  for (const auto& candidate : assets) {
    if (ToLowerAscii(candidate.Name).find(pattern) == std::string::npos) continue;
    if (!first) first = &candidate;
    if (!version.empty() && CudaVersionOf(candidate.Name) == version) return candidate;
  }
  if (!first) return std::nullopt;
  return *first;
}
