// A page of GitHub's release list as it may arrive, bytes that need not be UTF-8: read
// as the lookup reads it, then the release, the engine archive, the CUDA runtime and
// version chosen for every platform and backend as an installation does.
#include <cstdint>
#include <string>
#include <vector>

#include "core/uBackend.h"
#include "core/uUtf8.h"
#include "fuzz_support.h"
#include "platform/uErrors.h"
#include "remote/uGitHubReleases.h"
#include "remote/uReleaseLookup.h"

namespace {

// What the window shows and logs must be text, whatever bytes came.
void CheckText(const std::string& text) { FUZZ_CHECK(DecodeUtf8(text) == text, text.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<TGithubRelease> releases;
  try {
    releases = ParseReleasePage(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const EAppError&) {
    // Not a list, or an element that is not an object: the lookup ends with a message.
    return 0;
  }
  for (const auto& release : releases)
    for (const auto& asset : release.Assets)
      FUZZ_CHECK(!asset.Name.empty() && !asset.DownloadUrl.empty(), release.Tag.c_str());

  for (const auto platform :
       {TAssetPlatform::LinuxX64, TAssetPlatform::LinuxArm64, TAssetPlatform::WindowsX64}) {
    for (const auto backend :
         {TLlamaBackend::lbCpu, TLlamaBackend::lbCuda, TLlamaBackend::lbVulkan}) {
      const TReleaseChoice choice = ChooseRelease(releases, backend, platform);
      for (const auto& line : choice.LogLines) CheckText(line);
      if (!choice.Release) {
        FUZZ_CHECK(!choice.Message.empty(), "no release and no message");
        continue;
      }
      const TGithubAsset& asset = choice.Asset;
      // The archive taken is the backend's own, from the release taken.
      const auto own =
          FindAssetByPattern(choice.Release->Assets, AssetPatternFor(backend, platform));
      FUZZ_CHECK(own && own->Name == asset.Name && !asset.DownloadUrl.empty(), asset.Name.c_str());
      (void)CudaVersionOf(asset.Name);
      (void)FindCudaRuntimeAsset(choice.Release->Assets, asset.Name, platform);
    }
  }
  return 0;
}
