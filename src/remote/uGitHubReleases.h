#pragma once
// The names of llama.cpp's release archives: which build fragment each backend's engine
// archive carries on each platform, and the choice of an archive among a release's assets.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uBackend.h"

struct TGithubAsset {
  std::string Name;
  std::string DownloadUrl;  // browser_download_url
  int64_t SizeBytes = 0;    // 0 when not published
  std::string Digest{};     // "sha256:<hex>" as published; empty when not
};

// Name fragment of a backend's engine archive ("bin-ubuntu-vulkan-x64", ...); a '*' stands
// for the runtime version the name carries ("bin-ubuntu-rocm-*-x64"). Empty when
// llama.cpp publishes no build of the backend for the platform.
std::string AssetPatternFor(TLlamaBackend backend);
std::string AssetPatternFor(TLlamaBackend backend, TAssetPlatform platform);
// The fragment of the CUDA runtime archives ("cudart-llama-bin-ubuntu-cu", ...).
std::string CudaRuntimePattern(TAssetPlatform platform = CurrentAssetPlatform());

// The first asset whose name contains `pattern` (ASCII case ignored; a '*' matches a run
// of characters without '-', as "7.0" in "rocm-7.0-x64"). Unless the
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

// The runtime version a ROCm or OpenVINO archive name carries ("7.0" in
// "llama-b7400-bin-ubuntu-rocm-7.0-x64.tar.gz"); empty for other backends or names.
std::string RuntimeVersionOf(const std::string& assetName, TLlamaBackend backend);
// Its major number (7 for "7.0"), which the runtime's library name carries; nullopt when
// the name has none.
std::optional<int> RuntimeMajorOf(const std::string& assetName, TLlamaBackend backend);
