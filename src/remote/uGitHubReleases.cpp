/*
 * Maps each backend and platform to the name fragment of llama.cpp's engine archive, and picks
 * archives out of a release's assets. PatternsOf holds one fragment table per platform and
 * AssetPatternFor reads a backend's entry from it. FindAssetByPattern compares lower-cased asset
 * names with that fragment through NameMatches, where a '*' becomes a regular expression. The CUDA
 * runtime archive and the ROCm or OpenVINO runtime version are read from names by their own
 * regular expressions.
 */
#include "remote/uGitHubReleases.h"

#include "core/uRegex.h"
#include "core/uText.h"

namespace {

struct TPlatformPatterns {
  const char* Cpu;
  const char* Cuda;
  const char* Vulkan;
  const char* CudaRuntime;
  // Empty where llama.cpp publishes no such build.
  const char* Rocm = "";
  const char* OpenVino = "";
};

// The build names of llama.cpp's release archives for each platform.
const TPlatformPatterns& PatternsOf(TAssetPlatform platform) {
  static const TPlatformPatterns kWindows{"win-cpu-x64", "win-cuda", "win-vulkan-x64",
                                          "cudart-llama-bin-win-cu"};
  static const TPlatformPatterns kLinuxX64{"bin-ubuntu-x64",        "bin-ubuntu-cuda",
                                           "bin-ubuntu-vulkan-x64", "cudart-llama-bin-ubuntu-cu",
                                           "bin-ubuntu-rocm-*-x64", "bin-ubuntu-openvino-*-x64"};
  static const TPlatformPatterns kLinuxArm64{"bin-ubuntu-arm64", "bin-ubuntu-cuda",
                                             "bin-ubuntu-vulkan-arm64",
                                             "cudart-llama-bin-ubuntu-cu"};
  switch (platform) {
    case TAssetPlatform::WindowsX64: return kWindows;
    case TAssetPlatform::LinuxArm64: return kLinuxArm64;
    case TAssetPlatform::LinuxX64: break;
  }
  // LinuxX64, and any value outside the three cases, gets the x64 Linux table.
  return kLinuxX64;
}

// Whether `name` (lower case) contains `pattern` (lower case), where a '*' stands for the
// runtime version inside an archive name ("rocm-7.0"): one or more characters, no '-'.
bool NameMatches(const std::string& name, const std::string& pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string::npos) return name.find(pattern) != std::string::npos;
  // Only the text around the first '*' is escaped; the star becomes "[^-/]+".
  // "bin-ubuntu-rocm-*-x64" matches "...-bin-ubuntu-rocm-7.0-x64.tar.gz". The search is not
  // anchored, so a match anywhere in the name counts, as with find.
  const TRegex wanted(TRegex::Escape(pattern.substr(0, star)) + "[^-/]+" +
                      TRegex::Escape(pattern.substr(star + 1)));
  std::vector<std::string> groups;
  return wanted.Search(name, groups);
}

}  // namespace

std::string AssetPatternFor(TLlamaBackend backend) {
  return AssetPatternFor(backend, CurrentAssetPlatform());
}

std::string AssetPatternFor(TLlamaBackend backend, TAssetPlatform platform) {
  const TPlatformPatterns& patterns = PatternsOf(platform);
  switch (backend) {
    case TLlamaBackend::lbCuda: return patterns.Cuda;
    case TLlamaBackend::lbVulkan: return patterns.Vulkan;
    case TLlamaBackend::lbRocm: return patterns.Rocm;
    case TLlamaBackend::lbOpenVino: return patterns.OpenVino;
    case TLlamaBackend::lbCpu: break;
  }
  return patterns.Cpu;
}

std::string CudaRuntimePattern(TAssetPlatform platform) { return PatternsOf(platform).CudaRuntime; }

std::optional<TGithubAsset> FindAssetByPattern(const std::vector<TGithubAsset>& assets,
                                               const std::string& pattern) {
  if (pattern.empty()) return std::nullopt;
  const std::string wanted = ToLowerAscii(pattern);
  // "win-cuda" also occurs in the runtime archives' names; those are only wanted when
  // asked for by name.
  const bool runtimeWanted = wanted.find("cudart") != std::string::npos;
  // Assets are tried in the order given, and the earliest match wins.
  for (const auto& candidate : assets) {
    const std::string name = ToLowerAscii(candidate.Name);
    if (!runtimeWanted && name.find("cudart") != std::string::npos) continue;
    if (NameMatches(name, wanted)) return candidate;
  }
  return std::nullopt;
}

std::string CudaVersionOf(const std::string& assetName) {
  static const TRegex kVersion(R"(cu(?:da)?-?(\d+\.\d+))", true);
  std::vector<std::string> groups;
  // Only the first match and two number parts are taken: "cuda-13.0.2" gives "13.0".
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
    // The loop keeps the earliest runtime archive as a fallback. For a main archive with
    // "cuda-12.4", runtimes cu12.2 and cu12.4 give the cu12.4 one; with only cu12.2 present, that
    // one is returned.
    if (!version.empty() && CudaVersionOf(candidate.Name) == version) return candidate;
  }
  if (!first) return std::nullopt;
  return *first;
}

std::string RuntimeVersionOf(const std::string& assetName, TLlamaBackend backend) {
  const char* word = backend == TLlamaBackend::lbRocm       ? "rocm"
                     : backend == TLlamaBackend::lbOpenVino ? "openvino"
                                                            : nullptr;
  if (!word) return {};
  // The version must sit between two dashes: "-rocm-7.0.1-" gives "7.0.1". Other backends stop at
  // the null word above.
  const TRegex version(std::string("-") + word + R"(-(\d+(?:\.\d+)*)-)", true);
  std::vector<std::string> groups;
  return version.Search(assetName, groups) ? groups[1] : std::string();
}

std::optional<int> RuntimeMajorOf(const std::string& assetName, TLlamaBackend backend) {
  const std::string version = RuntimeVersionOf(assetName, backend);
  if (version.empty()) return std::nullopt;
  const std::string major = version.substr(0, version.find('.'));
  // A major longer than six digits is refused instead of being passed to stoi. With no '.', the
  // whole version is the major: "7" gives 7.
  if (major.size() > 6) return std::nullopt;
  return std::stoi(major);
}
