/*
 * Tests how a llama.cpp release is chosen for a backend and platform, and how a page of the GitHub
 * releases API is read and paged through. ChooseRelease is driven by a table of in-memory
 * releases, and each row's chosen tag, log lines, message and suggestion are compared field by
 * field. ParseReleasePage is fed raw JSON text. The ReleasePaging fixture points
 * TOVIMERE_GITHUB_API at a fake hub and serves a vector of fake releases in per_page slices, so
 * FindReleaseForBackend's paging can be checked by the page numbers it asks for.
 */
#include "remote/uReleaseChoice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"
#include "remote/uReleaseFetch.h"
#include "support/TestSupport.h"

namespace {

constexpr auto kLinux = TAssetPlatform::LinuxX64;

// A release of llama.cpp with the archives named by their build fragments.
TGithubRelease Release(const std::string& tag, const std::vector<std::string>& fragments) {
  // Each fragment becomes an archive named llama-<tag>-<fragment>.tar.gz with a loopback URL and
  // size 1000. For example, b7321 with bin-ubuntu-x64 gives llama-b7321-bin-ubuntu-x64.tar.gz. An
  // empty fragment list gives a release with no assets, which the cases below expect to be
  // skipped.
  TGithubRelease release{tag, {}};
  for (const auto& fragment : fragments) {
    const std::string name = "llama-" + tag + "-" + fragment + ".tar.gz";
    release.Assets.push_back({name, "http://127.0.0.1/" + name, 1000});
  }
  return release;
}

// One archive each for CPU x64, Vulkan, arm64 and ROCm, with no CUDA build. A release made from it
// satisfies the CPU and Vulkan cases on x64 and the CPU case on arm64, while the CUDA cases find
// nothing in it.
const std::vector<std::string> kFullLinux = {"bin-ubuntu-x64", "bin-ubuntu-vulkan-x64",
                                             "bin-ubuntu-arm64", "bin-ubuntu-rocm-7.0-x64"};

// One row of the choice table: the releases listed newest first, the backend and platform asked
// for, and every output field expected. When ChosenTag is empty, no release may be chosen and the
// chosen asset's name must also be empty.
struct TChoiceCase {
  const char* Name;
  std::vector<TGithubRelease> Releases;
  TLlamaBackend Backend;
  TAssetPlatform Platform;
  std::string ChosenTag;  // empty: none
  std::vector<std::string> LogLines;
  std::string Message;
  std::string Suggestion;
};

TEST(ReleaseChoice, TheNewestReleaseWithTheBackendsArchiveIsTakenAndTheSkipIsExplained) {
  // In "many skipped", four asset-less releases b7325..b7322 precede b7321, so the skip line gives
  // the count 4 and the range from the first to the last skipped tag. A single skipped tag is
  // named alone, and two are joined with "e". When nothing fits, Message is also the first log
  // line and any Suggestion the second; the text counts the releases looked at (2), or uses the
  // singular form for one.
  const std::vector<TChoiceCase> cases = {
      {"newest has it",
       {Release("b7321", kFullLinux), Release("b7320", kFullLinux)},
       TLlamaBackend::lbVulkan,
       kLinux,
       "b7321",
       {"Scelta la release b7321: llama-b7321-bin-ubuntu-vulkan-x64.tar.gz."},
       "",
       ""},
      {"newest lacks the backend but has the CPU build",
       {Release("b7321", {"bin-ubuntu-x64"}), Release("b7319", kFullLinux)},
       TLlamaBackend::lbVulkan,
       kLinux,
       "b7319",
       {"b7321 non contiene l'archivio \"bin-ubuntu-vulkan-x64\"; uso b7319.",
        "Scelta la release b7319: llama-b7319-bin-ubuntu-vulkan-x64.tar.gz."},
       "",
       ""},
      {"a version tag without assets and a broken release before the good one",
       {TGithubRelease{"v1.0", {}}, Release("b7321", {"bin-ubuntu-x64"}),
        Release("b7320", kFullLinux)},
       TLlamaBackend::lbVulkan,
       kLinux,
       "b7320",
       {"v1.0 e b7321 non contengono l'archivio \"bin-ubuntu-vulkan-x64\"; uso b7320.",
        "Scelta la release b7320: llama-b7320-bin-ubuntu-vulkan-x64.tar.gz."},
       "",
       ""},
      {"many skipped are named by their range",
       {Release("b7325", {}), Release("b7324", {}), Release("b7323", {}), Release("b7322", {}),
        Release("b7321", kFullLinux)},
       TLlamaBackend::lbCpu,
       kLinux,
       "b7321",
       {"Le 4 release più recenti (da b7325 a b7322) non contengono l'archivio "
        "\"bin-ubuntu-x64\"; uso b7321.",
        "Scelta la release b7321: llama-b7321-bin-ubuntu-x64.tar.gz."},
       "",
       ""},
      {"arm64 takes its own archive",
       {Release("b7321", {"bin-ubuntu-x64"}), Release("b7320", {"bin-ubuntu-arm64"})},
       TLlamaBackend::lbCpu,
       TAssetPlatform::LinuxArm64,
       "b7320",
       {"b7321 non contiene l'archivio \"bin-ubuntu-arm64\"; uso b7320.",
        "Scelta la release b7320: llama-b7320-bin-ubuntu-arm64.tar.gz."},
       "",
       ""},
      {"CUDA on Linux: none published, Vulkan suggested",
       {Release("b7321", kFullLinux), Release("b7320", kFullLinux)},
       TLlamaBackend::lbCuda,
       kLinux,
       "",
       {"Nessuna delle ultime 2 release di llama.cpp contiene il motore CUDA per Linux "
        "(archivio \"bin-ubuntu-cuda\").",
        "Per Linux llama.cpp non pubblica build CUDA: con una GPU NVIDIA usa il backend Vulkan."},
       "Nessuna delle ultime 2 release di llama.cpp contiene il motore CUDA per Linux "
       "(archivio \"bin-ubuntu-cuda\").",
       "Per Linux llama.cpp non pubblica build CUDA: con una GPU NVIDIA usa il backend Vulkan."},
      {"CUDA on Linux once published: the engine, never its runtime",
       {Release("b7321", {"cudart-llama-bin-ubuntu-cuda-12.4-x64", "bin-ubuntu-cuda-12.4-x64"})},
       TLlamaBackend::lbCuda,
       kLinux,
       "b7321",
       {"Scelta la release b7321: llama-b7321-bin-ubuntu-cuda-12.4-x64.tar.gz."},
       "",
       ""},
      {"a runtime alone is no CUDA engine",
       {Release("b7321", {"cudart-llama-bin-ubuntu-cuda-12.4-x64"})},
       TLlamaBackend::lbCuda,
       kLinux,
       "",
       {"L'ultima release di llama.cpp non contiene il motore CUDA per Linux (archivio "
        "\"bin-ubuntu-cuda\").",
        "Per Linux llama.cpp non pubblica build CUDA: con una GPU NVIDIA usa il backend Vulkan."},
       "L'ultima release di llama.cpp non contiene il motore CUDA per Linux (archivio "
       "\"bin-ubuntu-cuda\").",
       "Per Linux llama.cpp non pubblica build CUDA: con una GPU NVIDIA usa il backend Vulkan."},
      {"Vulkan missing everywhere: no suggestion",
       {Release("b7321", {"bin-ubuntu-x64"})},
       TLlamaBackend::lbVulkan,
       kLinux,
       "",
       {"L'ultima release di llama.cpp non contiene il motore Vulkan per Linux (archivio "
        "\"bin-ubuntu-vulkan-x64\")."},
       "L'ultima release di llama.cpp non contiene il motore Vulkan per Linux (archivio "
       "\"bin-ubuntu-vulkan-x64\").",
       ""},
      {"no release at all",
       {},
       TLlamaBackend::lbCpu,
       kLinux,
       "",
       {"GitHub non ha elencato alcuna release di llama.cpp."},
       "GitHub non ha elencato alcuna release di llama.cpp.",
       ""},
  };
  for (const auto& c : cases) {
    // All rows share one test body, so the trace names the row whose expectation failed.
    SCOPED_TRACE(c.Name);
    const TReleaseChoice choice = ChooseRelease(c.Releases, c.Backend, c.Platform);
    // A missing release is compared as an empty tag, which matches the ChosenTag convention.
    EXPECT_EQ(choice.Release ? choice.Release->Tag : "", c.ChosenTag);
    if (choice.Release) {
      // The asset only has to contain the pattern for this backend and platform, so the check does
      // not hard-code the pattern text.
      EXPECT_NE(choice.Asset.Name.find(AssetPatternFor(c.Backend, c.Platform)), std::string::npos);
    } else {
      EXPECT_TRUE(choice.Asset.Name.empty());
    }
    EXPECT_EQ(choice.LogLines, c.LogLines);
    EXPECT_EQ(choice.Message, c.Message);
    EXPECT_EQ(choice.Suggestion, c.Suggestion);
  }
}

TEST(ReleaseChoice, APageOfTheReleasesApiIsReadIntoReleases) {
  // Three releases. The first has one usable asset and one without a download URL, the second has
  // a null tag and no assets member, and the third has assets given as a string. The URL-less
  // asset is dropped, the null tag reads as empty text, and a non-array assets member gives no
  // assets, yet all three releases are kept.
  const auto releases = ParseReleasePage(
      R"([{"tag_name":"b7321","assets":[{"name":"a.tar.gz","browser_download_url":"http://x/a","size":5},)"
      R"({"name":"no-url.tar.gz"}]},{"tag_name":null},{"tag_name":"b7319","assets":"odd"}])");
  ASSERT_EQ(releases.size(), 3u);
  EXPECT_EQ(releases[0].Tag, "b7321");
  ASSERT_EQ(releases[0].Assets.size(), 1u);
  EXPECT_EQ(releases[0].Assets[0].Name, "a.tar.gz");
  EXPECT_EQ(releases[0].Assets[0].SizeBytes, 5);
  EXPECT_EQ(releases[1].Tag, "");
  EXPECT_TRUE(releases[1].Assets.empty());
  EXPECT_TRUE(releases[2].Assets.empty());

  // An empty array is a valid page with no releases, not an error.
  EXPECT_TRUE(ParseReleasePage("[]").empty());
  // Every top-level value that is not an array, empty input included, gives the same message.
  for (const char* bad : {"{}", "not json", "", "\"text\""})
    EXPECT_EQ(ErrorOf([&] { ParseReleasePage(bad); }),
              "Risposta GitHub inattesa (non e' un elenco di release).")
        << bad;
  // An array element that is not an object also fails, but this test does not pin down the text.
  EXPECT_NE(ErrorOf([] { ParseReleasePage("[1]"); }), "(no error)");
}

// ---- Paging through the releases API ----

constexpr const char* kReleasesPath = "/repos/ggml-org/llama.cpp/releases";

// The value of `name` in the request target's query; -1 when absent.
int QueryNumber(const std::string& target, const std::string& name) {
  // The key is compared right after each '?' or '&', so "page=" never matches inside "per_page=".
  // In "?per_page=30&page=1" the '?' fails for page=, the '&' matches, and stoi reads 1, stopping
  // at the next '&' or the end.
  const std::string key = name + "=";
  for (std::size_t at = target.find('?'); at != std::string::npos; at = target.find('&', at + 1)) {
    if (target.compare(at + 1, key.size(), key) == 0)
      return std::stoi(target.substr(at + 1 + key.size()));
  }
  return -1;
}

class ReleasePaging : public ::testing::Test {
 protected:
  void SetUp() override {
    // Overwrite is set to 1 so every lookup in the test sends its requests to this hub.
    setenv("TOVIMERE_GITHUB_API", FHub.BaseUrl().c_str(), 1);
    // The hub serves `FReleases` in pages as GitHub does.
    FHub.Serve(kReleasesPath, [this](const TRecordedRequest& request) {
      const int perPage = QueryNumber(request.Target, "per_page");
      const int page = QueryNumber(request.Target, "page");
      std::vector<TFakeRelease> slice;
      // Page p covers indices (p-1)*perPage up to p*perPage-1, cut at the list's end. With 25
      // releases and perPage 10, page 3 gives indices 20..24, a short page. A missing page number
      // reads as -1, and with a positive per_page the start is negative, so the i >= 0 guard
      // yields an empty slice.
      for (int i = (page - 1) * perPage;
           i >= 0 && i < page * perPage && i < static_cast<int>(FReleases.size()); ++i)
        slice.push_back(FReleases[static_cast<std::size_t>(i)]);
      TFakeReply reply;
      reply.ContentType = "application/json";
      reply.Body = ReleaseListJson(slice);
      return reply;
    });
  }
  // Removing the variable keeps later tests from sending requests to a hub that is destroyed with
  // this fixture.
  void TearDown() override { unsetenv("TOVIMERE_GITHUB_API"); }

  // `count` releases b8000, b7999, ... where those listed in `withVulkan` have the
  // Vulkan archive and all have the CPU one.
  void MakeReleases(int count, const std::vector<int>& withVulkan) {
    for (int i = 0; i < count; ++i) {
      // Index i gets tag b(8000 - i), so index 45 is b7955. Each release has the CPU archive, and
      // those listed in withVulkan also get the Vulkan one after it.
      TFakeRelease release{"b" + std::to_string(8000 - i), {}};
      release.Assets.push_back(
          {"llama-" + release.Tag + "-bin-ubuntu-x64.tar.gz", "http://x/cpu", 1});
      for (int v : withVulkan)
        if (v == i)
          release.Assets.push_back(
              {"llama-" + release.Tag + "-bin-ubuntu-vulkan-x64.tar.gz", "http://x/vk", 1});
      FReleases.push_back(release);
    }
  }

  // Returns the page number of each request in the order made, checking on the way that each
  // request asked for GitHub's JSON media type.
  std::vector<int> PagesAsked() const {
    std::vector<int> pages;
    for (const auto& request : FHub.RequestsFor(kReleasesPath)) {
      EXPECT_EQ(request.Header("Accept"), "application/vnd.github+json");
      pages.push_back(QueryNumber(request.Target, "page"));
    }
    return pages;
  }

  TFakeHub FHub;
  std::vector<TFakeRelease> FReleases;
};

TEST_F(ReleasePaging, PagesAreFollowedUntilAReleaseHasTheArchive) {
  // Vulkan is at indices 45 and 60. With 20 per page, index 45 falls on page 3 (indices 40..59),
  // so pages 1, 2 and 3 are asked and b7955 is chosen. The 45 skipped releases run from b8000
  // (index 0) to b7956 (index 44), and index 60 on page 4 is never fetched.
  MakeReleases(70, {45, 60});
  const TReleaseChoice choice = FindReleaseForBackend(
      "ggml-org/llama.cpp", TLlamaBackend::lbVulkan, kLinux, {/*PerPage=*/20, /*MaxReleases=*/100});
  ASSERT_TRUE(choice.Release);
  EXPECT_EQ(choice.Release->Tag, "b7955");
  EXPECT_EQ(choice.Asset.Name, "llama-b7955-bin-ubuntu-vulkan-x64.tar.gz");
  EXPECT_EQ(PagesAsked(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(choice.LogLines.front(),
            "Le 45 release più recenti (da b8000 a b7956) non contengono l'archivio "
            "\"bin-ubuntu-vulkan-x64\"; uso b7955.");
  for (const auto& request : FHub.RequestsFor(kReleasesPath))
    EXPECT_EQ(QueryNumber(request.Target, "per_page"), 20);
}

TEST_F(ReleasePaging, OneRequestWhenTheNewestHasIt) {
  // With default options and Vulkan in the newest release, the first page already holds the
  // answer.
  MakeReleases(70, {0});
  const TReleaseChoice choice =
      FindReleaseForBackend("ggml-org/llama.cpp", TLlamaBackend::lbVulkan, kLinux);
  ASSERT_TRUE(choice.Release);
  EXPECT_EQ(choice.Release->Tag, "b8000");
  EXPECT_EQ(PagesAsked(), (std::vector<int>{1}));
}

TEST_F(ReleasePaging, OnlyTheHundredNewestCount) {
  // The only Vulkan build is the 101st release: too old.
  MakeReleases(130, {100});
  // With 30 per page, the 100 newest releases span pages 1 to 4, and page 4 covers indices
  // 90..119. Index 100 arrives on page 4 but lies past the limit, so nothing is chosen and the
  // message counts 100.
  const TReleaseChoice choice = FindReleaseForBackend(
      "ggml-org/llama.cpp", TLlamaBackend::lbVulkan, kLinux, {/*PerPage=*/30, /*MaxReleases=*/100});
  EXPECT_FALSE(choice.Release);
  EXPECT_EQ(choice.Message,
            "Nessuna delle ultime 100 release di llama.cpp contiene il motore Vulkan per Linux "
            "(archivio \"bin-ubuntu-vulkan-x64\").");
  EXPECT_EQ(PagesAsked(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ReleasePaging, AShortPageEndsTheList) {
  // Pages of 10, 10 and 5 come back for CUDA. The third is shorter than per_page, so the lookup
  // stops there, well below 100 releases, and gives the CUDA suggestion.
  MakeReleases(25, {});
  const TReleaseChoice choice = FindReleaseForBackend(
      "ggml-org/llama.cpp", TLlamaBackend::lbCuda, kLinux, {/*PerPage=*/10, /*MaxReleases=*/100});
  EXPECT_FALSE(choice.Release);
  EXPECT_EQ(
      choice.Suggestion,
      "Per Linux llama.cpp non pubblica build CUDA: con una GPU NVIDIA usa il backend Vulkan.");
  EXPECT_EQ(PagesAsked(), (std::vector<int>{1, 2, 3}));
}

TEST(ReleasePage, AnyStatusButOkEndsTheLookupWithIt) {
  TFakeHub hub;
  // The 403 is served for the path whatever the query.
  hub.ServeJson(kReleasesPath, "{\"message\":\"rate limited\"}", 403);
  setenv("TOVIMERE_GITHUB_API", hub.BaseUrl().c_str(), 1);
  // ErrorOf gives the text of the error that the single page request throws.
  const std::string error = ErrorOf([] { FetchReleasePage("ggml-org/llama.cpp", 30, 1); });
  // The variable is removed before the ASSERT below, so an early return cannot leave it set.
  unsetenv("TOVIMERE_GITHUB_API");
  // rfind at position 0 checks only that the error starts with this prefix followed by the status.
  EXPECT_EQ(error.rfind("GitHub API ha risposto 403: ", 0), 0u) << error;
  // A non-OK status ends the lookup at once, with no retry and no further page.
  ASSERT_EQ(hub.RequestsFor(kReleasesPath).size(), 1u);
  EXPECT_EQ(hub.RequestsFor(kReleasesPath)[0].Target,
            std::string(kReleasesPath) + "?per_page=30&page=1");
}

}  // namespace
