// The ROCm and OpenVINO engines among llama.cpp's releases: their archive names carry the
// runtime version, which changes from release to release.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/uBackend.h"
#include "fakes/lib/FakeHub.h"
#include "remote/uGitHubReleases.h"
#include "remote/uReleaseLookup.h"

namespace {

// Every lookup below is for Linux x64 unless a case names another platform.
constexpr auto kLinux = TAssetPlatform::LinuxX64;

TEST(GpuBackendNames, StoredNamesFoldersAndWhereTheyAreOffered) {
  struct TCase {
    TLlamaBackend Backend;
    int Number;
    std::string Stored, Shown;
  };
  // The numbers of the older values must not move: only names are stored, but code and
  // tests of other parts count on them.
  const TCase cases[] = {
      {TLlamaBackend::lbCpu, 0, "cpu", "CPU"},
      {TLlamaBackend::lbCuda, 1, "cuda", "CUDA"},
      {TLlamaBackend::lbVulkan, 2, "vulkan", "Vulkan"},
      {TLlamaBackend::lbRocm, 3, "rocm", "ROCm"},
      {TLlamaBackend::lbOpenVino, 4, "openvino", "OpenVINO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    // The enum's numeric values are checked too, because kAllBackends is indexed by the same
    // number.
    EXPECT_EQ(static_cast<int>(c.Backend), c.Number);
    EXPECT_EQ(BackendToStr(c.Backend), c.Stored);
    EXPECT_EQ(BackendDisplayName(c.Backend), c.Shown);
    // Parsing must invert both the stored name and the shown name.
    EXPECT_EQ(StrToBackend(c.Stored), c.Backend);
    EXPECT_EQ(StrToBackend(c.Shown), c.Backend);  // any letter case
    EXPECT_EQ(kAllBackends[c.Number], c.Backend);
  }
  // An unknown name such as "hip" falls back to lbCpu; it is not read as an alias for ROCm.
  EXPECT_EQ(StrToBackend("hip"), TLlamaBackend::lbCpu);

  // The two newer backends are offered only on Linux x64. Elsewhere their asset pattern is empty,
  // so no archive can match.
  for (const TLlamaBackend backend : {TLlamaBackend::lbRocm, TLlamaBackend::lbOpenVino}) {
    EXPECT_TRUE(BackendOffered(backend, TAssetPlatform::LinuxX64));
    EXPECT_FALSE(BackendOffered(backend, TAssetPlatform::LinuxArm64));
    EXPECT_FALSE(BackendOffered(backend, TAssetPlatform::WindowsX64));
    EXPECT_EQ(AssetPatternFor(backend, TAssetPlatform::LinuxArm64), "");
    EXPECT_EQ(AssetPatternFor(backend, TAssetPlatform::WindowsX64), "");
  }
  for (const TLlamaBackend backend : {TLlamaBackend::lbCpu, TLlamaBackend::lbVulkan})
    EXPECT_TRUE(BackendOffered(backend, TAssetPlatform::LinuxArm64));
  // The '*' stands for the runtime version, which is why one pattern matches rocm-6.4.3, rocm-7.0
  // and rocm-7.1 alike.
  EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbRocm, kLinux), "bin-ubuntu-rocm-*-x64");
  EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbOpenVino, kLinux), "bin-ubuntu-openvino-*-x64");
}

TEST(GpuBackendNames, ArchiveNamesMatchedWhateverRuntimeVersionTheyCarry) {
  struct TCase {
    std::string Name;
    TLlamaBackend Backend;
    bool Matches;
    std::string Version;
    std::optional<int> Major;
  };
  // The cases show several rules. Matching ignores letter case ("ROCM-7.1"). A rocm name with no
  // version does not match, because nothing sits between "rocm-" and "-x64". An arm64 name fails
  // to match, yet its version and major are still extracted. A rocm name read as OpenVINO yields
  // neither.
  const TCase cases[] = {
      {"llama-b7400-bin-ubuntu-rocm-7.0-x64.tar.gz", TLlamaBackend::lbRocm, true, "7.0", 7},
      {"llama-b7400-bin-ubuntu-rocm-6.4.3-x64.tar.gz", TLlamaBackend::lbRocm, true, "6.4.3", 6},
      {"llama-b7400-bin-ubuntu-ROCM-7.1-x64.tar.gz", TLlamaBackend::lbRocm, true, "7.1", 7},
      {"llama-b7400-bin-ubuntu-rocm-x64.tar.gz", TLlamaBackend::lbRocm, false, "", std::nullopt},
      {"llama-b7400-bin-ubuntu-rocm-7.0-arm64.tar.gz", TLlamaBackend::lbRocm, false, "7.0", 7},
      {"llama-b7400-bin-ubuntu-vulkan-x64.tar.gz", TLlamaBackend::lbRocm, false, "", std::nullopt},
      {"llama-b7400-bin-ubuntu-openvino-2025.3-x64.tar.gz", TLlamaBackend::lbOpenVino, true,
       "2025.3", 2025},
      {"llama-b7400-bin-ubuntu-openvino-2025.3.0-x64.tar.gz", TLlamaBackend::lbOpenVino, true,
       "2025.3.0", 2025},
      {"llama-b7400-bin-ubuntu-rocm-7.0-x64.tar.gz", TLlamaBackend::lbOpenVino, false, "",
       std::nullopt},
      {"llama-b7400-bin-ubuntu-x64.tar.gz", TLlamaBackend::lbCpu, true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A single-asset list, so the match result depends only on this case's name.
    const std::vector<TGithubAsset> assets{{c.Name, "http://x/" + c.Name, 1}};
    EXPECT_EQ(FindAssetByPattern(assets, AssetPatternFor(c.Backend, kLinux)).has_value(),
              c.Matches);
    // The version is the text between the backend's name and the architecture, for example "6.4.3"
    // from "rocm-6.4.3-x64". It is empty when that backend's segment is absent, as for the CPU
    // build.
    EXPECT_EQ(RuntimeVersionOf(c.Name, c.Backend), c.Version);
    // The major is the number before the first dot: "6.4.3" gives 6 and "2025.3.0" gives 2025.
    // With no version it is nullopt.
    EXPECT_EQ(RuntimeMajorOf(c.Name, c.Backend), c.Major);
  }
  // The CPU build's name is not found inside the GPU builds' names, nor the other way.
  const std::vector<TGithubAsset> gpuOnly{
      {"llama-b1-bin-ubuntu-rocm-7.0-x64.tar.gz", "http://x/r", 1},
      {"llama-b1-bin-ubuntu-openvino-2025.3-x64.tar.gz", "http://x/o", 1}};
  // Neither the CPU pattern nor the Vulkan pattern may match inside a GPU archive's name.
  // Otherwise a GPU archive could be installed as the CPU or Vulkan engine.
  EXPECT_FALSE(FindAssetByPattern(gpuOnly, AssetPatternFor(TLlamaBackend::lbCpu, kLinux)));
  EXPECT_FALSE(FindAssetByPattern(gpuOnly, AssetPatternFor(TLlamaBackend::lbVulkan, kLinux)));
}

// A page of the releases API as GitHub writes it, newest first.
const char* const kReleasePage = R"([
  {"tag_name": "b7410", "assets": [
    {"name": "llama-b7410-bin-ubuntu-x64.tar.gz", "size": 10,
     "browser_download_url": "https://x/b7410/cpu"},
    {"name": "llama-b7410-bin-ubuntu-vulkan-x64.tar.gz", "size": 20,
     "browser_download_url": "https://x/b7410/vulkan"}]},
  {"tag_name": "b7405", "assets": [
    {"name": "llama-b7405-bin-ubuntu-x64.tar.gz", "size": 10,
     "browser_download_url": "https://x/b7405/cpu"},
    {"name": "llama-b7405-bin-ubuntu-rocm-7.1-x64.tar.gz", "size": 300,
     "browser_download_url": "https://x/b7405/rocm", "digest": "sha256:ab"}]},
  {"tag_name": "b7400", "assets": [
    {"name": "llama-b7400-bin-ubuntu-rocm-7.0-x64.tar.gz", "size": 290,
     "browser_download_url": "https://x/b7400/rocm"},
    {"name": "llama-b7400-bin-ubuntu-openvino-2025.3-x64.tar.gz", "size": 80,
     "browser_download_url": "https://x/b7400/openvino"}]},
  {"tag_name": "b7300", "assets": [
    {"name": "llama-b7300-bin-ubuntu-rocm-6.4.3-x64.tar.gz", "size": 280,
     "browser_download_url": "https://x/b7300/rocm"},
    {"name": "llama-b7300-bin-ubuntu-openvino-2025.2.0-x64.tar.gz", "size": 70,
     "browser_download_url": "https://x/b7300/openvino"}]}
])";

// The releases are walked newest first until one carries the backend's archive, and the skipped
// tags are logged. For ROCm, b7410 lacks the archive and b7405 has rocm-7.1, so there is one skip
// line. For OpenVINO, both b7410 and b7405 are skipped, and they are named together in one line
// joined by "e". When the newest release already has the archive, only the choice line is logged.
TEST(GpuReleaseChoice, TheNewestReleaseWithTheBackendsArchiveWhateverItsRuntimeVersion) {
  const std::vector<TGithubRelease> releases = ParseReleasePage(kReleasePage);
  struct TCase {
    TLlamaBackend Backend;
    std::vector<TGithubRelease> Releases;
    std::string Tag, Asset;
    std::vector<std::string> LogLines;
  };
  // Starts at the fourth entry, b7300, so the ROCm case finds its archive in the first release it
  // looks at.
  const std::vector<TGithubRelease> olderOnly(releases.begin() + 3, releases.end());
  const TCase cases[] = {
      {TLlamaBackend::lbRocm,
       releases,
       "b7405",
       "llama-b7405-bin-ubuntu-rocm-7.1-x64.tar.gz",
       {"b7410 non contiene l'archivio \"bin-ubuntu-rocm-*-x64\"; uso b7405.",
        "Scelta la release b7405: llama-b7405-bin-ubuntu-rocm-7.1-x64.tar.gz."}},
      {TLlamaBackend::lbOpenVino,
       releases,
       "b7400",
       "llama-b7400-bin-ubuntu-openvino-2025.3-x64.tar.gz",
       {"b7410 e b7405 non contengono l'archivio \"bin-ubuntu-openvino-*-x64\"; uso b7400.",
        "Scelta la release b7400: llama-b7400-bin-ubuntu-openvino-2025.3-x64.tar.gz."}},
      {TLlamaBackend::lbRocm,
       olderOnly,
       "b7300",
       "llama-b7300-bin-ubuntu-rocm-6.4.3-x64.tar.gz",
       {"Scelta la release b7300: llama-b7300-bin-ubuntu-rocm-6.4.3-x64.tar.gz."}},
      {TLlamaBackend::lbVulkan,
       releases,
       "b7410",
       "llama-b7410-bin-ubuntu-vulkan-x64.tar.gz",
       {"Scelta la release b7410: llama-b7410-bin-ubuntu-vulkan-x64.tar.gz."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Asset);
    const TReleaseChoice choice = ChooseRelease(c.Releases, c.Backend, kLinux);
    ASSERT_TRUE(choice.Release);
    EXPECT_EQ(choice.Release->Tag, c.Tag);
    EXPECT_EQ(choice.Asset.Name, c.Asset);
    EXPECT_EQ(choice.LogLines, c.LogLines);
  }
  // The "digest" field given for b7405's ROCm asset is carried into the chosen asset.
  EXPECT_EQ(ChooseRelease(releases, TLlamaBackend::lbRocm, kLinux).Asset.Digest, "sha256:ab");
}

TEST(GpuReleaseChoice, NoneOrNotPublishedSaysWhich) {
  const std::vector<TGithubRelease> cpuOnly = ParseReleasePage(
      R"([{"tag_name":"b1","assets":[{"name":"llama-b1-bin-ubuntu-x64.tar.gz",
           "browser_download_url":"https://x/1"}]}])");
  // The backend is offered for the platform, but no release has its archive. The message names the
  // backend, the platform and the pattern that was looked for.
  TReleaseChoice choice = ChooseRelease(cpuOnly, TLlamaBackend::lbRocm, kLinux);
  EXPECT_FALSE(choice.Release);
  EXPECT_EQ(choice.Message,
            "L'ultima release di llama.cpp non contiene il motore ROCm per Linux (archivio "
            "\"bin-ubuntu-rocm-*-x64\").");
  // On a platform where the backend is not offered, a different message is expected, whatever the
  // releases contain.
  choice = ChooseRelease(cpuOnly, TLlamaBackend::lbOpenVino, TAssetPlatform::LinuxArm64);
  EXPECT_FALSE(choice.Release);
  EXPECT_EQ(choice.Message, "llama.cpp non pubblica il motore OpenVINO per questo sistema.");
}

TEST(GpuReleaseChoice, TheLookupPagesUntilARocmArchiveOfAnyVersionTurnsUp) {
  TFakeHub hub;
  std::vector<TFakeRelease> releases;
  // Tags b7500 down to b7496 have only CPU archives; b7495 is the sixth release and the first with
  // a ROCm archive.
  for (int i = 0; i < 5; ++i) {
    const std::string tag = "b" + std::to_string(7500 - i);
    releases.push_back({tag, {{"llama-" + tag + "-bin-ubuntu-x64.tar.gz", hub.Url("/c"), 5}}});
  }
  releases.push_back({"b7495", {{"llama-b7495-bin-ubuntu-rocm-7.2-x64.tar.gz", hub.Url("/r"), 9}}});
  hub.Serve("/repos/ggml-org/llama.cpp/releases", [&](const TRecordedRequest& request) {
    TFakeReply reply;
    reply.ContentType = "application/json";
    // Two releases a page ("...?per_page=2&page=N").
    const std::size_t at = request.Target.find("&page=");
    // The page number follows "&page="; a request without it is treated as page 1. Page N serves
    // entries 2*(N-1) and the one after it.
    const int page = at == std::string::npos ? 1 : std::stoi(request.Target.substr(at + 6));
    const std::size_t from = static_cast<std::size_t>(2 * (page - 1));
    reply.Body = ReleaseListJson({releases[from], releases[from + 1]});
    return reply;
  });
  // Points the lookup at the fake hub and is cleared right after, so the setting does not outlast
  // this test.
  setenv("TOVIMERE_GITHUB_API", hub.BaseUrl().c_str(), 1);
  const TReleaseChoice choice =
      FindReleaseForBackend("ggml-org/llama.cpp", TLlamaBackend::lbRocm, kLinux, {2, 100});
  unsetenv("TOVIMERE_GITHUB_API");
  ASSERT_TRUE(choice.Release);
  EXPECT_EQ(choice.Release->Tag, "b7495");
  // With two releases per page, b7495 is the second entry of page 3, so exactly three requests are
  // expected.
  EXPECT_EQ(hub.RequestsFor("/repos/ggml-org/llama.cpp/releases").size(), 3u);
}

// No handler is registered on this hub. The test expects the unoffered platform to be answered
// before any request is sent.
TEST(GpuReleaseChoice, ABuildNotPublishedForThePlatformAsksGithubNothing) {
  TFakeHub hub;
  setenv("TOVIMERE_GITHUB_API", hub.BaseUrl().c_str(), 1);
  const TReleaseChoice choice = FindReleaseForBackend("ggml-org/llama.cpp", TLlamaBackend::lbRocm,
                                                      TAssetPlatform::LinuxArm64, {2, 100});
  unsetenv("TOVIMERE_GITHUB_API");
  EXPECT_FALSE(choice.Release);
  EXPECT_TRUE(hub.RequestsFor("/repos/ggml-org/llama.cpp/releases").empty());
}

}  // namespace
