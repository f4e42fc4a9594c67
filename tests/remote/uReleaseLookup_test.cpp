/*
 * Tests the release lookup from choice to network. It covers choosing a release for a backend from
 * in-memory releases, reading a releases page into releases and assets with defaults for odd
 * members, and the API base address. It also runs FindReleaseForBackend against a fake hub.
 * GithubLookup serves one fixed answer per test, whatever the query, to check decoding of bad
 * bytes, error mapping, the size cap and cancellation. ReleasePaging serves fake releases sliced
 * by per_page and page, and can hold back pages from a chosen page on, so paging and a cancel
 * during paging show up in the pages asked. Both fixtures set TOVIMERE_GITHUB_API in SetUp and
 * remove it in TearDown.
 */
#include "remote/uReleaseLookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"
#include "support/TestSupport.h"

namespace {

constexpr auto kLinux = TAssetPlatform::LinuxX64;
constexpr const char* kRepository = "ggml-org/llama.cpp";
constexpr const char* kReleasesPath = "/repos/ggml-org/llama.cpp/releases";

// ---- Choosing among releases ----

// A release of llama.cpp with the archives named by their build fragments.
TGithubRelease Release(const std::string& tag, const std::vector<std::string>& fragments) {
  // Names follow llama-<tag>-<fragment>.tar.gz on a loopback URL with size 1000. No fragments
  // means no assets.
  TGithubRelease release{tag, {}};
  for (const auto& fragment : fragments) {
    const std::string name = "llama-" + tag + "-" + fragment + ".tar.gz";
    release.Assets.push_back({name, "http://127.0.0.1/" + name, 1000});
  }
  return release;
}

// CPU x64, Vulkan, arm64 and ROCm archives, with no CUDA build, so the CUDA rows find nothing in
// these releases.
const std::vector<std::string> kFullLinux = {"bin-ubuntu-x64", "bin-ubuntu-vulkan-x64",
                                             "bin-ubuntu-arm64", "bin-ubuntu-rocm-7.0-x64"};

// ChosenTag empty means the row expects no release and an empty asset name.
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
  // Skipped releases are named alone, joined with "e" for two, or as a count and tag range for
  // four. When nothing fits, Message and Suggestion are repeated as the log lines. In the Windows
  // row, b7322's bin-win-cpu-x64 archive does not contain the Linux pattern, so b7322 counts as
  // skipped just like a release without assets.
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
      {"Windows builds are not this platform's",
       {Release("b7322", {"bin-win-cpu-x64"}), Release("b7321", {"bin-ubuntu-x64"})},
       TLlamaBackend::lbCpu,
       kLinux,
       "b7321",
       {"b7322 non contiene l'archivio \"bin-ubuntu-x64\"; uso b7321.",
        "Scelta la release b7321: llama-b7321-bin-ubuntu-x64.tar.gz."},
       "",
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
    // Names the failing row, since all rows run in one test.
    SCOPED_TRACE(c.Name);
    const TReleaseChoice choice = ChooseRelease(c.Releases, c.Backend, c.Platform);
    // No release is compared as an empty tag.
    EXPECT_EQ(choice.Release ? choice.Release->Tag : "", c.ChosenTag);
    if (choice.Release) {
      // The chosen asset must contain this backend and platform's pattern.
      EXPECT_NE(choice.Asset.Name.find(AssetPatternFor(c.Backend, c.Platform)), std::string::npos);
    } else {
      EXPECT_TRUE(choice.Asset.Name.empty());
    }
    EXPECT_EQ(choice.LogLines, c.LogLines);
    EXPECT_EQ(choice.Message, c.Message);
    EXPECT_EQ(choice.Suggestion, c.Suggestion);
  }
}

// ---- Reading a page ----

TEST(ReleasePage, APageOfTheReleasesApiIsReadIntoReleases) {
  // The asset without a URL is dropped, the null tag becomes empty text, and a string in place of
  // the assets array gives no assets. All three releases remain.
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

  EXPECT_TRUE(ParseReleasePage("[]").empty());
  // Any top-level value other than an array, empty input included, gives one message.
  for (const char* bad : {"{}", "not json", "", "\"text\""})
    EXPECT_EQ(ErrorOf([&] { ParseReleasePage(bad); }),
              "Risposta GitHub inattesa (non è un elenco di release).")
        << bad;
  // A non-object element fails too, with a text this test leaves open.
  EXPECT_NE(ErrorOf([] { ParseReleasePage("[1]"); }), "(no error)");
}

TEST(ReleasePage, AssetMembersAreReadWithDefaults) {
  // Eight assets. Sizes read as 12, null gives 0, absent gives 0, the numeric string "34" gives
  // 34, "many" gives 0, and 5000000000 stays whole in 64 bits. The asset with an empty name (f)
  // and the one with a null URL (g) are dropped, leaving six.
  const auto releases = ParseReleasePage(R"([{"tag_name":"b1","assets":[
      {"name":"a.zip","browser_download_url":"http://x/a.zip","size":12,"digest":"sha256:ab"},
      {"name":"b.zip","browser_download_url":"http://x/b.zip","size":null},
      {"name":"c.zip","browser_download_url":"http://x/c.zip"},
      {"name":"d.zip","browser_download_url":"http://x/d.zip","size":"34"},
      {"name":"e.zip","browser_download_url":"http://x/e.zip","size":"many"},
      {"name":"","browser_download_url":"http://x/f.zip"},
      {"name":"g.zip","browser_download_url":null},
      {"name":"h.zip","browser_download_url":"http://x/h.zip","size":5000000000}]}])");
  ASSERT_EQ(releases.size(), 1u);
  // Comparing name and size pairs also checks that the answer's order is kept.
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& a : releases[0].Assets) got.emplace_back(a.Name, a.SizeBytes);
  const std::vector<std::pair<std::string, int64_t>> expected{{"a.zip", 12}, {"b.zip", 0},
                                                              {"c.zip", 0},  {"d.zip", 34},
                                                              {"e.zip", 0},  {"h.zip", 5000000000}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(releases[0].Assets[0].DownloadUrl, "http://x/a.zip");
  EXPECT_EQ(releases[0].Assets[0].Digest, "sha256:ab");
  // Digest is optional and reads as empty text when absent.
  EXPECT_EQ(releases[0].Assets[1].Digest, "");
  // An asset that is not an object ends the reading.
  EXPECT_THROW(ParseReleasePage(R"([{"assets":[{"name":"a"}, "b"]}])"), EAppError);
}

TEST(GithubBase, DefaultAndOverride) {
  // The variable is removed first so the built-in default is what gets returned.
  unsetenv("TOVIMERE_GITHUB_API");
  EXPECT_EQ(GithubApiBase(), "https://api.github.com");
  setenv("TOVIMERE_GITHUB_API", "http://127.0.0.1:9/", 1);
  // The trailing slash of the override is dropped, so paths can be appended directly.
  EXPECT_EQ(GithubApiBase(), "http://127.0.0.1:9");
  unsetenv("TOVIMERE_GITHUB_API");
}

// ---- The lookup against a fake GitHub ----

// `list` with release notes `notes` beside the tag `tag` (raw bytes, as a server may
// send them).
std::string WithNotes(std::string list, const std::string& tag, const std::string& notes) {
  // The body member is inserted right after the first occurrence of the tag member. The notes go
  // in raw, with no JSON escaping, so their bytes reach the parser exactly as given. If the tag is
  // not found, the expectation fails and the list comes back unchanged.
  const std::string member = "\"tag_name\":\"" + tag + "\"";
  const std::size_t at = list.find(member);
  EXPECT_NE(at, std::string::npos) << tag;
  if (at != std::string::npos) list.insert(at + member.size(), ",\"body\":\"" + notes + "\"");
  return list;
}

class GithubLookup : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TOVIMERE_GITHUB_API", FHub.BaseUrl().c_str(), 1); }
  void TearDown() override { unsetenv("TOVIMERE_GITHUB_API"); }

  // An asset of the Linux naming, downloadable from the hub.
  TFakeAsset Asset(const std::string& name, int64_t size = 100) {
    // The download address points at the hub itself, with a default size of 100.
    return {name, FHub.Url("/download/" + name), size};
  }
  static std::string Cpu(const std::string& build) {
    // The names are built from AssetPatternFor, so they match whatever pattern the choice looks
    // for.
    return "llama-" + build + "-" + AssetPatternFor(TLlamaBackend::lbCpu, kLinux) + ".tar.gz";
  }
  static std::string Vulkan(const std::string& build) {
    return "llama-" + build + "-" + AssetPatternFor(TLlamaBackend::lbVulkan, kLinux) + ".tar.gz";
  }

  // Defaults to the CPU backend, default fetch options and no cancel check.
  static TReleaseChoice Find(TLlamaBackend backend = TLlamaBackend::lbCpu,
                             const TReleaseFetchOptions& options = {},
                             const std::function<bool()>& isCancelled = {}) {
    return FindReleaseForBackend(kRepository, backend, kLinux, options, isCancelled);
  }
  // The lookup's error, or the window's message when no release fits, or "(no error)".
  static std::string Outcome(const TReleaseFetchOptions& options = {}) {
    std::string message;
    const std::string error =
        ErrorOf([&] { message = Find(TLlamaBackend::lbCpu, options).Message; });
    // Returns the thrown error if there is one, otherwise the message when the lookup found
    // nothing. When it neither threw nor gave a message, the result is ErrorOf's "(no error)".
    return error != "(no error)" || message.empty() ? error : message;
  }

  TFakeHub FHub;
};

// The regression: one Latin-1 byte in any release's notes used to fail the whole lookup
// with "Risposta GitHub inattesa" and block every engine installation.
TEST_F(GithubLookup, BytesThatAreNotUtf8CostOneCharacterNotTheLookup) {
  // b3 has only CPU, b2 has CPU and a Vulkan archive of size 7, and b1 has only Vulkan.
  std::string list = ReleaseListJson({{"b3", {Asset(Cpu("b3"))}},
                                      {"b2", {Asset(Cpu("b2")), Asset(Vulkan("b2"), 7)}},
                                      {"b1", {Asset(Vulkan("b1"))}}});
  list = WithNotes(list, "b3", "Novit\xE0: pi\xF9 veloce");     // Latin-1
  list = WithNotes(list, "b2", "Correzioni \xE8 altro \xC3(");  // Latin-1, a cut sequence
  FHub.ServeJson(kReleasesPath, list);
  // Vulkan is asked for, so b3 is skipped and b2 chosen, even though both notes hold invalid
  // bytes.
  const TReleaseChoice choice = Find(TLlamaBackend::lbVulkan);
  ASSERT_TRUE(choice.Release) << choice.Message;
  EXPECT_EQ(choice.Release->Tag, "b2");
  EXPECT_EQ(choice.Asset.Name, Vulkan("b2"));
  EXPECT_EQ(choice.Asset.DownloadUrl, FHub.Url("/download/" + Vulkan("b2")));
  EXPECT_EQ(choice.Asset.SizeBytes, 7);
  EXPECT_EQ(choice.LogLines.front(),
            "b3 non contiene l'archivio \"bin-ubuntu-vulkan-x64\"; uso b2.");

  // A bad byte in a tag reads as U+FFFD there.
  list = ReleaseListJson({{"b2", {Asset(Cpu("b2"))}}});
  // Puts the raw byte 0xFF right after the opening quote of the tag value.
  list.insert(list.find("\"b2\"") + 1, "\xFF");
  // Inserts a release right after '[' that has no tag, no assets and a cut byte sequence in its
  // notes. It comes first and is skipped for CPU.
  list.insert(1, "{\"body\":\"note \xC3(\",\"assets\":[]},");
  FHub.ServeJson(kReleasesPath, list);
  const TReleaseChoice tagged = Find();
  ASSERT_TRUE(tagged.Release) << tagged.Message;
  EXPECT_EQ(tagged.Release->Tag,
            "\xEF\xBF\xBD"
            "b2");
  // Only b2's one asset is kept, so the prepended empty release cannot be the one chosen.
  ASSERT_EQ(tagged.Release->Assets.size(), 1u);
  EXPECT_EQ(tagged.Asset.Name, Cpu("b2"));
}

TEST_F(GithubLookup, RequestPathAndHeaders) {
  FHub.ServeJson(kReleasesPath, ReleaseListJson({{"b1", {Asset(Cpu("b1"))}}}));
  // The default options apply, and one release with the CPU archive needs only one request.
  Find();
  const auto requests = FHub.RequestsFor(kReleasesPath);
  ASSERT_EQ(requests.size(), 1u);
  // The default page size is 30, starting from page 1.
  EXPECT_EQ(requests[0].Target, std::string(kReleasesPath) + "?per_page=30&page=1");
  // The client's own User-Agent: GitHub refuses requests without one.
  EXPECT_EQ(requests[0].Header("User-Agent"), "Tovimere");
  EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.github+json");
}

TEST_F(GithubLookup, TheChosenReleaseComesWithAllItsAssets) {
  // CPU is asked for, so b3, which has only Vulkan, is skipped.
  FHub.ServeJson(kReleasesPath, ReleaseListJson({
                                    {"b3", {Asset(Vulkan("b3"))}},
                                    {"b2", {Asset(Vulkan("b2"), 7), Asset(Cpu("b2"), 9)}},
                                    {"b1", {Asset(Cpu("b1"))}},
                                }));
  const TReleaseChoice choice = Find();
  ASSERT_TRUE(choice.Release);
  EXPECT_EQ(choice.Release->Tag, "b2");
  // The chosen release keeps every asset in the answer's order, including the Vulkan one it was
  // not chosen for.
  const auto& assets = choice.Release->Assets;
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].Name, Vulkan("b2"));
  EXPECT_EQ(assets[0].DownloadUrl, FHub.Url("/download/" + Vulkan("b2")));
  EXPECT_EQ(assets[0].SizeBytes, 7);
  EXPECT_EQ(assets[1].Name, Cpu("b2"));
  EXPECT_EQ(choice.Asset.Name, Cpu("b2"));
  EXPECT_EQ(choice.Asset.SizeBytes, 9);
}

TEST_F(GithubLookup, AssetWithoutDownloadAddressDoesNotCount) {
  // b2's CPU archive has an empty URL, so it is dropped and b2 lacks the CPU build. b1's nourl.zip
  // is dropped as well.
  FHub.ServeJson(kReleasesPath,
                 ReleaseListJson({{"b2", {{Cpu("b2"), "", 5}, Asset(Vulkan("b2"))}},
                                  {"b1", {Asset(Cpu("b1")), {"nourl.zip", "", 1}}}}));
  const TReleaseChoice choice = Find();
  ASSERT_TRUE(choice.Release);
  EXPECT_EQ(choice.Release->Tag, "b1");
  ASSERT_EQ(choice.Release->Assets.size(), 1u);
  EXPECT_EQ(choice.Release->Assets[0].Name, Cpu("b1"));
}

TEST_F(GithubLookup, MissingTagGivesEmptyText) {
  FHub.ServeJson(
      kReleasesPath,
      nlohmann::json::array({{{"tag_name", nullptr},
                              {"assets", {{{"name", Cpu("b1")}, {"browser_download_url", "u"}}}}}})
          .dump());
  const TReleaseChoice choice = Find();
  ASSERT_TRUE(choice.Release);
  EXPECT_EQ(choice.Release->Assets.size(), 1u);
  EXPECT_EQ(choice.Release->Tag, "");
  // Without a tag, the chosen line uses a placeholder where the tag would go.
  EXPECT_EQ(choice.LogLines.back(), "Scelta la release (release senza tag): " + Cpu("b1") + ".");
}

// An answer holding more releases than asked does not widen the limit.
TEST_F(GithubLookup, ReleasesBeyondTheLimitAreNotLookedAt) {
  std::vector<TFakeRelease> releases;
  // Sixteen releases from b16 down to b1, where only b1 has the CPU archive.
  for (int i = 16; i >= 1; --i) {
    const std::string build = "b" + std::to_string(i);
    releases.push_back({build, {Asset(i == 1 ? Cpu(build) : Vulkan(build))}});
  }
  const TReleaseFetchOptions fifteen{/*PerPage=*/15, /*MaxReleases=*/15};
  // ServeJson ignores the query, so all 16 releases come in one answer, more than the 15 per page
  // asked.
  FHub.ServeJson(kReleasesPath, ReleaseListJson(releases));
  // b1 is the sixteenth release, past the limit of 15, so the lookup reports none.
  EXPECT_EQ(Outcome(fifteen),
            "Nessuna delle ultime 15 release di llama.cpp contiene il motore CPU per Linux "
            "(archivio \"bin-ubuntu-x64\").");
  // The same list one release shorter: the CPU archive is now in the fifteenth.
  releases.erase(releases.begin());
  FHub.ServeJson(kReleasesPath, ReleaseListJson(releases));
  const TReleaseChoice choice = Find(TLlamaBackend::lbCpu, fifteen);
  ASSERT_TRUE(choice.Release) << choice.Message;
  ASSERT_EQ(choice.Release->Assets.size(), 1u);
  EXPECT_EQ(choice.Asset.Name, Cpu("b1"));
  // Each lookup made one request. The first stopped at its limit without asking page 2, and the
  // second found b1 on page 1.
  EXPECT_EQ(FHub.RequestCount(kReleasesPath), 2u);
}

TEST_F(GithubLookup, UnusableAnswers) {
  const std::string unexpected = "Risposta GitHub inattesa (non è un elenco di release).";
  struct TCase {
    int Status;
    std::string Body;
    std::string Outcome;
  };
  // An empty list is no error. Two releases with no usable assets give a count of 2. An object,
  // HTML or an empty body is not a list, and a number as the first element gives a JSON type
  // error. A 403 whose message says rate limit reads as throttling, while another 403 reads as a
  // refusal with its code. The 500 and 204 statuses get their own texts.
  const TCase cases[] = {
      {200, "[]", "GitHub non ha elencato alcuna release di llama.cpp."},
      {200, R"([{"tag_name":"b1"},{"tag_name":"b2","assets":"none"}])",
       "Nessuna delle ultime 2 release di llama.cpp contiene il motore CPU per Linux "
       "(archivio \"bin-ubuntu-x64\")."},
      {200, R"({"message":"Not Found"})", unexpected},
      {200, "<html>", unexpected},
      {200, "", unexpected},
      {200, "[1," + ReleaseListJson({{"b2", {Asset(Cpu("b2"))}}}).substr(1),
       "Risposta JSON inattesa: atteso un oggetto, trovato number"},
      {403, R"({"message":"rate limit"})",
       "GitHub limita le richieste: riprova tra qualche minuto."},
      {403, R"({"message":"Resource not accessible"})",
       "GitHub ha rifiutato la richiesta (codice 403)."},
      {500, "[]", "GitHub non risponde (errore 500): riprova più tardi."},
      {204, "", "GitHub ha dato una risposta inattesa (codice 204)."},
  };
  for (const auto& c : cases) {
    // Each ServeJson replaces the answer for the path, so every row gets a fresh lookup against
    // its own body.
    FHub.ServeJson(kReleasesPath, c.Body, c.Status);
    EXPECT_EQ(Outcome(), c.Outcome) << c.Status << " " << c.Body;
  }
}

// An endless release list stops at 8 MiB with a clear error; a waiting request can
// be cancelled.
TEST_F(GithubLookup, AnswerIsCappedAndCancellable) {
  TFakeReply endless;
  // A chunked body of 2^40 bytes announces no length, so only the cap can end the transfer.
  endless.GeneratedSize = int64_t{1} << 40;
  endless.Mode = TBodyMode::Chunked;
  FHub.Serve(kReleasesPath, endless);
  EXPECT_EQ(Outcome(),
            "Risposta del server troppo grande (oltre 8 MiB): trasferimento interrotto.");

  TFakeReply silent;
  // The headers are held back for five minutes, far longer than the test should wait.
  silent.HeaderDelay = std::chrono::minutes(5);
  FHub.Serve(kReleasesPath, silent);
  // The hub already saw one request from the capped lookup above, so reaching 2 means the silent
  // request has arrived. The lookup must then throw EAbort instead of waiting.
  EXPECT_THROW(
      Find(TLlamaBackend::lbCpu, {}, [this] { return FHub.RequestCount(kReleasesPath) >= 2; }),
      EAbort);
}

// ---- Paging through the releases API ----

// The value of `name` in the request target's query; -1 when absent.
int QueryNumber(const std::string& target, const std::string& name) {
  const std::string key = name + "=";
  // Matching starts right after '?' or '&', so "page=" cannot match inside "per_page=", and stoi
  // stops at the next '&'.
  for (std::size_t at = target.find('?'); at != std::string::npos; at = target.find('&', at + 1)) {
    if (target.compare(at + 1, key.size(), key) == 0)
      return std::stoi(target.substr(at + 1 + key.size()));
  }
  return -1;
}

class ReleasePaging : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every lookup in the test goes to this hub.
    setenv("TOVIMERE_GITHUB_API", FHub.BaseUrl().c_str(), 1);
    // The hub serves `FReleases` in pages as GitHub does; pages from `FSilentFrom` on
    // never answer.
    FHub.Serve(kReleasesPath, [this](const TRecordedRequest& request) {
      const int perPage = QueryNumber(request.Target, "per_page");
      const int page = QueryNumber(request.Target, "page");
      std::vector<TFakeRelease> slice;
      // Page p gives indices (p-1)*perPage up to p*perPage-1, cut at the list's end. A page past
      // the end gives an empty or short slice, and a negative start gives none.
      for (int i = (page - 1) * perPage;
           i >= 0 && i < page * perPage && i < static_cast<int>(FReleases.size()); ++i)
        slice.push_back(FReleases[static_cast<std::size_t>(i)]);
      TFakeReply reply;
      reply.ContentType = "application/json";
      reply.Body = ReleaseListJson(slice);
      // Silent pages still carry their slice but hold back headers, so only a cancel ends the wait
      // for them.
      if (page >= FSilentFrom) reply.HeaderDelay = std::chrono::minutes(5);
      return reply;
    });
  }
  void TearDown() override { unsetenv("TOVIMERE_GITHUB_API"); }

  // `count` releases b8000, b7999, ... where those listed in `withVulkan` have the
  // Vulkan archive and all have the CPU one.
  void MakeReleases(int count, const std::vector<int>& withVulkan) {
    for (int i = 0; i < count; ++i) {
      // Index i is tagged b(8000 - i). Each release has the CPU archive, and those in withVulkan
      // also have Vulkan.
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

  // The page number of each request, in order, with each checked for the GitHub JSON Accept
  // header.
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
  // No page number reaches 1 << 30, so by default every page answers at once.
  int FSilentFrom = 1 << 30;
};

TEST_F(ReleasePaging, PagesAreFollowedUntilAReleaseHasTheArchive) {
  // With 20 per page, Vulkan at index 45 lies on page 3 (40..59), so b7955 is chosen after 45
  // skipped releases, b8000 to b7956. Index 60 on page 4 is never asked for.
  MakeReleases(70, {45, 60});
  const TReleaseChoice choice = FindReleaseForBackend(kRepository, TLlamaBackend::lbVulkan, kLinux,
                                                      {/*PerPage=*/20, /*MaxReleases=*/100});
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
  // Vulkan in the newest release means one page is enough.
  MakeReleases(70, {0});
  const TReleaseChoice choice = FindReleaseForBackend(kRepository, TLlamaBackend::lbVulkan, kLinux);
  ASSERT_TRUE(choice.Release);
  EXPECT_EQ(choice.Release->Tag, "b8000");
  EXPECT_EQ(PagesAsked(), (std::vector<int>{1}));
}

TEST_F(ReleasePaging, OnlyTheHundredNewestCount) {
  // The only Vulkan build is the 101st release: too old.
  MakeReleases(130, {100});
  // With 30 per page, reaching 100 releases takes pages 1 to 4. Index 100 comes on page 4 but past
  // the limit, so the message counts 100.
  const TReleaseChoice choice = FindReleaseForBackend(kRepository, TLlamaBackend::lbVulkan, kLinux,
                                                      {/*PerPage=*/30, /*MaxReleases=*/100});
  EXPECT_FALSE(choice.Release);
  EXPECT_EQ(choice.Message,
            "Nessuna delle ultime 100 release di llama.cpp contiene il motore Vulkan per Linux "
            "(archivio \"bin-ubuntu-vulkan-x64\").");
  EXPECT_EQ(PagesAsked(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ReleasePaging, AShortPageEndsTheList) {
  // With 25 CPU-only releases, the pages hold 10, 10 and 5. The short third page ends the list
  // before the limit, and CUDA gets its suggestion.
  MakeReleases(25, {});
  const TReleaseChoice choice = FindReleaseForBackend(kRepository, TLlamaBackend::lbCuda, kLinux,
                                                      {/*PerPage=*/10, /*MaxReleases=*/100});
  EXPECT_FALSE(choice.Release);
  EXPECT_EQ(
      choice.Suggestion,
      "Per Linux llama.cpp non pubblica build CUDA: con una GPU NVIDIA usa il backend Vulkan.");
  EXPECT_EQ(PagesAsked(), (std::vector<int>{1, 2, 3}));
}

// A cancel while a later page is awaited ends the lookup there, with no further page.
TEST_F(ReleasePaging, ACancelWhileAPageIsAwaitedEndsTheLookup) {
  // No release has Vulkan, so the lookup must go past page 1, and page 2 never answers.
  MakeReleases(70, {});
  FSilentFrom = 2;
  // The cancel check turns true once two requests are recorded, that is, while page 2 is awaited.
  EXPECT_THROW(FindReleaseForBackend(kRepository, TLlamaBackend::lbVulkan, kLinux,
                                     {/*PerPage=*/20, /*MaxReleases=*/100},
                                     [this] { return FHub.RequestCount(kReleasesPath) >= 2; }),
               EAbort);
  // After the cancel no page 3 is asked for.
  EXPECT_EQ(PagesAsked(), (std::vector<int>{1, 2}));
}

TEST(ReleasePageRequest, AnyStatusButOkEndsTheLookupWithIt) {
  TFakeHub hub;
  // The 403's message mentions a rate limit, so the single page request throws the throttling
  // text.
  hub.ServeJson(kReleasesPath, "{\"message\":\"rate limited\"}", 403);
  setenv("TOVIMERE_GITHUB_API", hub.BaseUrl().c_str(), 1);
  const std::string error = ErrorOf([] { FetchReleasePage(kRepository, 30, 1); });
  // The variable is removed before the ASSERT, so an early return cannot leave it set.
  unsetenv("TOVIMERE_GITHUB_API");
  EXPECT_EQ(error, "GitHub limita le richieste: riprova tra qualche minuto.");
  // A non-OK status ends the lookup after one request, without a retry.
  ASSERT_EQ(hub.RequestsFor(kReleasesPath).size(), 1u);
  EXPECT_EQ(hub.RequestsFor(kReleasesPath)[0].Target,
            std::string(kReleasesPath) + "?per_page=30&page=1");
}

}  // namespace
