/*
 * Tests how llama.cpp release archives are picked from a GitHub release's asset list.
 * AssetPatternFor maps a backend and platform to a name fragment. FindAssetByPattern matches a
 * fragment case-insensitively while passing over CUDA runtime archives. CudaVersionOf pulls the
 * CUDA version out of a name, and FindCudaRuntimeAsset pairs an engine archive with the runtime
 * archive of the same CUDA version.
 */
#include "remote/uGitHubReleases.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// ---- Patterns ----

TEST(GithubPatterns, TablesOfEveryPlatform) {
  // One row per platform: the expected fragment for each backend and for the CUDA runtime archive.
  struct TCase {
    TAssetPlatform Platform;
    std::string Cpu, Cuda, Vulkan, Runtime;
  };
  const TCase cases[] = {
      {TAssetPlatform::WindowsX64, "win-cpu-x64", "win-cuda", "win-vulkan-x64",
       "cudart-llama-bin-win-cu"},
      {TAssetPlatform::LinuxX64, "bin-ubuntu-x64", "bin-ubuntu-cuda", "bin-ubuntu-vulkan-x64",
       "cudart-llama-bin-ubuntu-cu"},
      {TAssetPlatform::LinuxArm64, "bin-ubuntu-arm64", "bin-ubuntu-cuda", "bin-ubuntu-vulkan-arm64",
       "cudart-llama-bin-ubuntu-cu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbCpu, c.Platform), c.Cpu);
    EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbCuda, c.Platform), c.Cuda);
    EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbVulkan, c.Platform), c.Vulkan);
    // A backend value other than the three named ones must fall back to the CPU pattern.
    EXPECT_EQ(AssetPatternFor(static_cast<TLlamaBackend>(7), c.Platform), c.Cpu);
    EXPECT_EQ(CudaRuntimePattern(c.Platform), c.Runtime);
  }
  // The one-argument form must use the platform this build runs on, as CurrentAssetPlatform
  // reports it.
  EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbVulkan),
            AssetPatternFor(TLlamaBackend::lbVulkan, CurrentAssetPlatform()));
}

// Builds assets whose download address is the name under a dummy base and whose size is 1, so a
// match can be checked by name and address together.
std::vector<TGithubAsset> Named(const std::vector<std::string>& names) {
  std::vector<TGithubAsset> assets;
  for (const auto& name : names) assets.push_back({name, "http://x/" + name, 1});
  return assets;
}

TEST(GithubPatterns, FindAssetByPattern) {
  const auto assets =
      Named({"cudart-llama-bin-win-cuda-12.4-x64.zip", "llama-b1-bin-win-cuda-12.4-x64.zip",
             "llama-b1-bin-win-cpu-x64.zip", "llama-b1-bin-win-CPU-x64-2.zip"});
  struct TCase {
    std::string Pattern;
    std::string Found;  // empty: none
  };
  // The upper-case pattern finds the lower-case name, so case is ignored. Two names match
  // "win-cpu-x64" that way, and the first in list order wins. An empty pattern matches nothing.
  const TCase cases[] = {
      {"WIN-CPU-X64", "llama-b1-bin-win-cpu-x64.zip"},
      // The runtime archive comes first but is not the engine.
      {"win-cuda", "llama-b1-bin-win-cuda-12.4-x64.zip"},
      {"cudart-llama-bin-win-cu", "cudart-llama-bin-win-cuda-12.4-x64.zip"},
      {"win-vulkan-x64", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto found = FindAssetByPattern(assets, c.Pattern);
    EXPECT_EQ(found.has_value(), !c.Found.empty()) << c.Pattern;
    if (found) {
      EXPECT_EQ(found->Name, c.Found) << c.Pattern;
      EXPECT_EQ(found->DownloadUrl, "http://x/" + c.Found) << c.Pattern;
    }
  }
  // An empty asset list gives no match.
  EXPECT_FALSE(FindAssetByPattern({}, "win-cpu-x64"));
  // Only runtime archives: the CUDA engine is not there.
  EXPECT_FALSE(FindAssetByPattern(Named({"cudart-llama-bin-win-cuda-12.4-x64.zip"}), "win-cuda"));
}

// The version follows "cuda-", "cu" or "CUDA-", and only two components are kept, so "cu12.2.0"
// gives "12.2". A name without CUDA gives an empty string.
TEST(GithubPatterns, CudaVersionOf) {
  const std::pair<std::string, std::string> cases[] = {
      {"llama-b7100-bin-win-cuda-12.4-x64.zip", "12.4"},
      {"cudart-llama-bin-win-cuda-12.4-x64.zip", "12.4"},
      {"llama-b4000-bin-win-cuda-cu12.2.0-x64.zip", "12.2"},
      {"cudart-llama-bin-win-cu11.7-x64.zip", "11.7"},
      {"llama-b7100-bin-ubuntu-CUDA-13.1-x64.tar.gz", "13.1"},
      {"llama-b7100-bin-ubuntu-x64.tar.gz", ""},
  };
  for (const auto& [name, version] : cases) EXPECT_EQ(CudaVersionOf(name), version) << name;
}

TEST(GithubPatterns, CudaRuntimeMatchesTheEngineVersion) {
  const auto assets =
      Named({"llama-b1-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip",
             "llama-b1-bin-win-cuda-13.1-x64.zip", "cudart-llama-bin-win-cuda-13.1-x64.zip"});
  const auto windows = TAssetPlatform::WindowsX64;
  // Each row pairs an engine archive name with the runtime expected for it. The 13.1 and 12.4
  // engines get their own versions, not simply the first runtime in the list.
  const std::pair<std::string, std::string> cases[] = {
      {"llama-b1-bin-win-cuda-13.1-x64.zip", "cudart-llama-bin-win-cuda-13.1-x64.zip"},
      {"llama-b1-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip"},
      // No runtime of that version, or no version in the name: the first runtime.
      {"llama-b1-bin-win-cuda-11.8-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip"},
      {"llama-b1-bin-win-cuda-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip"},
  };
  for (const auto& [engine, runtime] : cases) {
    // The engine name passed here need not be one of the assets; only its CUDA version and the
    // platform's runtime pattern are used.
    const auto found = FindCudaRuntimeAsset(assets, engine, windows);
    ASSERT_TRUE(found) << engine;
    EXPECT_EQ(found->Name, runtime) << engine;
  }
  // The Linux names are a different pattern.
  EXPECT_FALSE(
      FindCudaRuntimeAsset(assets, "llama-b1-bin-win-cuda-12.4-x64.zip", TAssetPlatform::LinuxX64));
  // A ubuntu runtime name is found for the Linux platform, which shows that the earlier miss came
  // from the pattern, not from the version.
  const auto linuxAssets = Named({"cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz"});
  EXPECT_TRUE(FindCudaRuntimeAsset(linuxAssets, "llama-b1-bin-ubuntu-cuda-12.4-x64.tar.gz",
                                   TAssetPlatform::LinuxX64));
}

}  // namespace
