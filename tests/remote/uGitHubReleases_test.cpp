#include "remote/uGitHubReleases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"

namespace {

const std::string kReleasesPath = "/repos/ggml-org/llama.cpp/releases";

class GithubReleases : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TOVIMERE_GITHUB_API", FHub.BaseUrl().c_str(), 1); }
  void TearDown() override { unsetenv("TOVIMERE_GITHUB_API"); }

  // An asset of this platform's naming, downloadable from the hub.
  TFakeAsset Asset(const std::string& name, int64_t size = 100) {
    return {name, FHub.Url("/download/" + name), size};
  }
  std::string Cpu(const std::string& build) {
    return "llama-" + build + "-" + ReleasePattern() + ".tar.gz";
  }
  std::string Vulkan(const std::string& build) {
    return "llama-" + build + "-" + AssetPatternFor(TLlamaBackend::lbVulkan) + ".tar.gz";
  }

  std::string Error(std::vector<TGithubAsset>* result = nullptr) {
    try {
      auto release = FetchLatestRelease("ggml-org/llama.cpp");
      if (result) *result = release.Assets;
    } catch (const EAppError& e) {
      return e.what();
    }
    return "(no error)";
  }

  TFakeHub FHub;
};

// An endless release list stops at 32 MiB with a clear error; a waiting request can
// be cancelled.
TEST_F(GithubReleases, AnswerIsCappedAndCancellable) {
  TFakeReply endless;
  endless.GeneratedSize = int64_t{1} << 40;
  endless.Mode = TBodyMode::Chunked;
  FHub.Serve(kReleasesPath, endless);
  EXPECT_EQ(Error(), "Risposta del server troppo grande (oltre 32 MiB): trasferimento interrotto.");

  TFakeReply silent;
  silent.HeaderDelay = std::chrono::minutes(5);
  FHub.Serve(kReleasesPath, silent);
  EXPECT_THROW(FetchLatestRelease("ggml-org/llama.cpp",
                                  [this] { return FHub.RequestCount(kReleasesPath) >= 2; }),
               EAbort);
}

TEST_F(GithubReleases, RequestPathAndHeaders) {
  FHub.ServeJson(kReleasesPath, ReleaseListJson({{"b1", {Asset(Cpu("b1"))}}}));
  FetchLatestRelease("ggml-org/llama.cpp");
  const auto requests = FHub.RequestsFor(kReleasesPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, kReleasesPath + "?per_page=15");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Tovimere");
  EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.github+json");
}

TEST_F(GithubReleases, NewestReleaseWithACpuArchiveIsChosenWithAllItsAssets) {
  FHub.ServeJson(kReleasesPath, ReleaseListJson({
                                    {"b3", {Asset(Vulkan("b3"))}},
                                    {"b2", {Asset(Vulkan("b2"), 7), Asset(Cpu("b2"), 9)}},
                                    {"b1", {Asset(Cpu("b1"))}},
                                }));
  const auto [tag, assets] = FetchLatestRelease("ggml-org/llama.cpp");
  EXPECT_EQ(tag, "b2");
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].Name, Vulkan("b2"));
  EXPECT_EQ(assets[0].DownloadUrl, FHub.Url("/download/" + Vulkan("b2")));
  EXPECT_EQ(assets[0].SizeBytes, 7);
  EXPECT_EQ(assets[1].Name, Cpu("b2"));
}

// One byte that is not UTF-8 (in the notes, in a name) costs one character, not the list.
TEST_F(GithubReleases, InvalidUtf8ByteIsReplacedNotFatal) {
  std::string body = ReleaseListJson({{"b2", {Asset(Cpu("b2"))}}});
  body.insert(body.find("\"b2\"") + 1, "\xFF");  // tag "\xFFb2"
  body.insert(1, "{\"body\":\"note \xC3(\",\"assets\":[]},");
  FHub.ServeJson(kReleasesPath, body);
  std::vector<TGithubAsset> assets;
  EXPECT_EQ(Error(&assets), "(no error)");
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].Name, Cpu("b2"));
  EXPECT_EQ(FetchLatestRelease("ggml-org/llama.cpp").Tag,
            "\xEF\xBF\xBD"
            "b2");
}

TEST_F(GithubReleases, ReleaseChoiceIgnoresWindowsOrOtherPlatformBuilds) {
  if (CurrentAssetPlatform() == TAssetPlatform::WindowsX64) GTEST_SKIP();
  FHub.ServeJson(kReleasesPath, ReleaseListJson({{"b2", {Asset("llama-b2-bin-win-cpu-x64.zip")}},
                                                 {"b1", {Asset(Cpu("b1"))}}}));
  EXPECT_EQ(FetchLatestRelease("ggml-org/llama.cpp").Tag, "b1");
}

TEST_F(GithubReleases, OnlyFifteenReleasesAreLookedAt) {
  std::vector<TFakeRelease> releases;
  for (int i = 16; i >= 1; --i) {
    const std::string build = "b" + std::to_string(i);
    releases.push_back({build, {Asset(i == 1 ? Cpu(build) : Vulkan(build))}});
  }
  FHub.ServeJson(kReleasesPath, ReleaseListJson(releases));
  EXPECT_EQ(Error(), "Nessuna release recente di llama.cpp contiene gli eseguibili " +
                         AssetPlatformName() + " attesi.");
  // The same list one release shorter: the CPU archive is now in the fifteenth.
  releases.erase(releases.begin());
  FHub.ServeJson(kReleasesPath, ReleaseListJson(releases));
  std::vector<TGithubAsset> assets;
  EXPECT_EQ(Error(&assets), "(no error)");
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].Name, Cpu("b1"));
}

TEST_F(GithubReleases, UnusableAnswers) {
  const std::string none = "Nessuna release recente di llama.cpp contiene gli eseguibili " +
                           AssetPlatformName() + " attesi.";
  const std::string unexpected = "Risposta GitHub inattesa (non e' un elenco di release).";
  struct TCase {
    int Status;
    std::string Body;
    std::string Message;
  };
  const TCase cases[] = {
      {200, "[]", none},
      {200, R"([{"tag_name":"b1"},{"tag_name":"b2","assets":"none"}])", none},
      {200, R"({"message":"Not Found"})", unexpected},
      {200, "<html>", unexpected},
      {200, "", unexpected},
      {403, R"({"message":"rate limit"})", "GitHub API ha risposto 403: Forbidden"},
      {500, "[]", "GitHub API ha risposto 500: Internal Server Error"},
      {204, "", "GitHub API ha risposto 204: No Content"},
  };
  for (const auto& c : cases) {
    FHub.ServeJson(kReleasesPath, c.Body, c.Status);
    EXPECT_EQ(Error(), c.Message) << c.Status << " " << c.Body;
  }
}

TEST_F(GithubReleases, AssetWithoutDownloadAddressDoesNotCount) {
  FHub.ServeJson(kReleasesPath,
                 ReleaseListJson({{"b2", {{Cpu("b2"), "", 5}, Asset(Vulkan("b2"))}},
                                  {"b1", {Asset(Cpu("b1")), {"nourl.zip", "", 1}}}}));
  const auto [tag, assets] = FetchLatestRelease("ggml-org/llama.cpp");
  EXPECT_EQ(tag, "b1");
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].Name, Cpu("b1"));
}

TEST_F(GithubReleases, ReleaseThatIsNotAnObjectEndsTheLookup) {
  FHub.ServeJson(kReleasesPath, ReleaseListJson({{"b2", {}}}).insert(1, "1,"));
  EXPECT_NE(Error().find("atteso un oggetto"), std::string::npos);
}

TEST_F(GithubReleases, MissingTagGivesEmptyText) {
  FHub.ServeJson(
      kReleasesPath,
      nlohmann::json::array({{{"tag_name", nullptr},
                              {"assets", {{{"name", Cpu("b1")}, {"browser_download_url", "u"}}}}}})
          .dump());
  const auto [tag, assets] = FetchLatestRelease("ggml-org/llama.cpp");
  EXPECT_EQ(assets.size(), 1u);
  EXPECT_EQ(tag, "");
}

TEST(GithubBase, DefaultAndOverride) {
  unsetenv("TOVIMERE_GITHUB_API");
  EXPECT_EQ(GithubApiBase(), "https://api.github.com");
  setenv("TOVIMERE_GITHUB_API", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(GithubApiBase(), "http://127.0.0.1:9");
  unsetenv("TOVIMERE_GITHUB_API");
}

TEST(GithubAssets, ParseAssetsReadsMembersWithDefaults) {
  const auto assets = ParseAssets(nlohmann::json::parse(R"([
      {"name":"a.zip","browser_download_url":"http://x/a.zip","size":12},
      {"name":"b.zip","browser_download_url":"http://x/b.zip","size":null},
      {"name":"c.zip","browser_download_url":"http://x/c.zip"},
      {"name":"d.zip","browser_download_url":"http://x/d.zip","size":"34"},
      {"name":"e.zip","browser_download_url":"http://x/e.zip","size":"many"},
      {"name":"","browser_download_url":"http://x/f.zip"},
      {"name":"g.zip","browser_download_url":null},
      {"name":"h.zip","browser_download_url":"http://x/h.zip","size":5000000000}])"));
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& a : assets) got.emplace_back(a.Name, a.SizeBytes);
  const std::vector<std::pair<std::string, int64_t>> expected{{"a.zip", 12}, {"b.zip", 0},
                                                              {"c.zip", 0},  {"d.zip", 34},
                                                              {"e.zip", 0},  {"h.zip", 5000000000}};
  EXPECT_EQ(got, expected);
  EXPECT_THROW(ParseAssets(nlohmann::json::parse(R"([{"name":"a"}, "b"])")), EAppError);
}

// ---- Patterns ----

TEST(GithubPatterns, TablesOfEveryPlatform) {
  struct TCase {
    TAssetPlatform Platform;
    std::string Cpu, Cuda, Vulkan, Runtime, Name;
  };
  const TCase cases[] = {
      {TAssetPlatform::WindowsX64, "win-cpu-x64", "win-cuda", "win-vulkan-x64",
       "cudart-llama-bin-win-cu", "Windows"},
      {TAssetPlatform::LinuxX64, "bin-ubuntu-x64", "bin-ubuntu-cuda", "bin-ubuntu-vulkan-x64",
       "cudart-llama-bin-ubuntu-cu", "Linux"},
      {TAssetPlatform::LinuxArm64, "bin-ubuntu-arm64", "bin-ubuntu-cuda", "bin-ubuntu-vulkan-arm64",
       "cudart-llama-bin-ubuntu-cu", "Linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbCpu, c.Platform), c.Cpu);
    EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbCuda, c.Platform), c.Cuda);
    EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbVulkan, c.Platform), c.Vulkan);
    EXPECT_EQ(AssetPatternFor(static_cast<TLlamaBackend>(7), c.Platform), c.Cpu);
    EXPECT_EQ(ReleasePattern(c.Platform), c.Cpu);
    EXPECT_EQ(CudaRuntimePattern(c.Platform), c.Runtime);
    EXPECT_EQ(AssetPlatformName(c.Platform), c.Name);
  }
#if defined(__x86_64__)
  EXPECT_EQ(CurrentAssetPlatform(), TAssetPlatform::LinuxX64);
#elif defined(__aarch64__)
  EXPECT_EQ(CurrentAssetPlatform(), TAssetPlatform::LinuxArm64);
#endif
  EXPECT_EQ(AssetPatternFor(TLlamaBackend::lbVulkan),
            AssetPatternFor(TLlamaBackend::lbVulkan, CurrentAssetPlatform()));
}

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
  EXPECT_FALSE(FindAssetByPattern({}, "win-cpu-x64"));
  // Only runtime archives: the CUDA engine is not there.
  EXPECT_FALSE(FindAssetByPattern(Named({"cudart-llama-bin-win-cuda-12.4-x64.zip"}), "win-cuda"));
}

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
  const std::pair<std::string, std::string> cases[] = {
      {"llama-b1-bin-win-cuda-13.1-x64.zip", "cudart-llama-bin-win-cuda-13.1-x64.zip"},
      {"llama-b1-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip"},
      // No runtime of that version, or no version in the name: the first runtime.
      {"llama-b1-bin-win-cuda-11.8-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip"},
      {"llama-b1-bin-win-cuda-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip"},
  };
  for (const auto& [engine, runtime] : cases) {
    const auto found = FindCudaRuntimeAsset(assets, engine, windows);
    ASSERT_TRUE(found) << engine;
    EXPECT_EQ(found->Name, runtime) << engine;
  }
  // The Linux names are a different pattern.
  EXPECT_FALSE(
      FindCudaRuntimeAsset(assets, "llama-b1-bin-win-cuda-12.4-x64.zip", TAssetPlatform::LinuxX64));
  const auto linuxAssets = Named({"cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz"});
  EXPECT_TRUE(FindCudaRuntimeAsset(linuxAssets, "llama-b1-bin-ubuntu-cuda-12.4-x64.tar.gz",
                                   TAssetPlatform::LinuxX64));
}

}  // namespace
