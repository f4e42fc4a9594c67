// A GitHub release list as it may arrive: assets read, then the engine, CUDA runtime
// and version chosen from them as an installation does.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/uAppConfig.h"
#include "fuzz_support.h"
#include "platform/uErrors.h"
#include "remote/uGitHubReleases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const nlohmann::json releases = nlohmann::json::parse(data, data + size, nullptr, false);
  if (releases.is_discarded() || !releases.is_array()) return 0;
  for (const auto& release : releases) {
    if (!release.is_object()) continue;
    const auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) continue;
    try {
      const std::vector<TGithubAsset> parsed = ParseAssets(*assets);
      for (const auto platform :
           {TAssetPlatform::LinuxX64, TAssetPlatform::LinuxArm64, TAssetPlatform::WindowsX64}) {
        for (const auto backend :
             {TLlamaBackend::lbCpu, TLlamaBackend::lbCuda, TLlamaBackend::lbVulkan}) {
          const std::optional<TGithubAsset> asset =
              FindAssetByPattern(parsed, AssetPatternFor(backend, platform));
          if (!asset) continue;
          FUZZ_CHECK(!asset->Name.empty() && !asset->DownloadUrl.empty(), asset->Name.c_str());
          (void)CudaVersionOf(asset->Name);
          (void)FindCudaRuntimeAsset(parsed, asset->Name, platform);
        }
      }
    } catch (const EAppError&) {
      // An element that is not an object: the reading ends with a message.
    }
  }
  return 0;
}
