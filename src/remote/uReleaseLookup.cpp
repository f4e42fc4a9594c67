/*
 * Reads the GitHub releases API and picks the llama.cpp release to install for a backend and
 * platform. FetchReleasePage sends one GET through THttpClient with the GitHub JSON Accept header,
 * turns any status but 200 into an ApiRefusal, and hands the body to ParseReleasePage, which keeps
 * only the kReleaseMembers names while parsing. FindReleaseForBackend asks for pages until a page
 * holds a fitting release, the list ends, or MaxReleases are seen. ChooseRelease then takes the
 * newest fitting release and writes the Italian log lines and messages. The isCancelled test goes
 * into the client and is asked again after each answer, so a cancel ends the lookup with EAbort.
 */
#include "remote/uReleaseLookup.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "core/uUrl.h"
#include "platform/uErrors.h"
#include "remote/uApiError.h"
#include "remote/uHttpClient.h"
#include "remote/uJsonRead.h"

namespace {

// The default passed to ServiceAddress for the TOVIMERE_GITHUB_API setting.
constexpr const char* kDefaultGithubApi = "https://api.github.com";

// The assets of one release's "assets" array; those without a name or a download
// address are left out.
// The members ParseReleasePage and AssetsOf read.
constexpr std::string_view kReleaseMembers[] = {
    "tag_name", "assets", "name", "browser_download_url", "size", "digest"};

std::vector<TGithubAsset> AssetsOf(const nlohmann::json& assets) {
  std::vector<TGithubAsset> result;
  // Any element that is not an object throws through AsObject, which fails the whole page. A
  // missing or unreadable size reads as 0.
  for (const auto& element : assets) {
    const nlohmann::json& item = json_read::AsObject(element);
    TGithubAsset asset;
    asset.Name = json_read::Text(item, "name");
    asset.DownloadUrl = json_read::Text(item, "browser_download_url");
    asset.SizeBytes = json_read::Int64(item, "size");
    asset.Digest = json_read::Text(item, "digest");
    // Only the name and the download address are required; the size and digest may be absent.
    if (!asset.Name.empty() && !asset.DownloadUrl.empty()) result.push_back(std::move(asset));
  }
  return result;
}

std::string TagText(const TGithubRelease& release) {
  return release.Tag.empty() ? std::string("(release senza tag)") : release.Tag;
}

// "b7321", "b7321 e b7320", "b7321, b7320 e b7319".
std::string JoinTags(const std::vector<const TGithubRelease*>& releases) {
  std::string text;
  for (std::size_t i = 0; i < releases.size(); ++i) {
    // Every separator but the last is a comma, and the last pair is joined by " e ". With three
    // tags, i=2 (i+1 == 3) adds " e ".
    if (i > 0) text += i + 1 == releases.size() ? " e " : ", ";
    text += TagText(*releases[i]);
  }
  return text;
}

// Why the newest releases were passed over, in one line.
std::string SkippedLine(const std::vector<const TGithubRelease*>& skipped,
                        const std::string& pattern, const TGithubRelease& chosen) {
  const std::string archive = "l'archivio \"" + pattern + "\"";
  std::string who;
  // Up to three skipped releases are named one by one. Beyond that, only the count and the first
  // and last are named, which are the newest and oldest skipped because the list runs newest
  // first.
  if (skipped.size() == 1)
    who = TagText(*skipped.front()) + " non contiene ";
  else if (skipped.size() <= 3)
    who = JoinTags(skipped) + " non contengono ";
  else
    who = "Le " + std::to_string(skipped.size()) + " release più recenti (da " +
          TagText(*skipped.front()) + " a " + TagText(*skipped.back()) + ") non contengono ";
  return who + archive + "; uso " + TagText(chosen) + ".";
}

}  // namespace

std::string GithubApiBase() { return ServiceAddress("TOVIMERE_GITHUB_API", kDefaultGithubApi); }

std::vector<TGithubRelease> ParseReleasePage(const std::string& body) {
  // Parse keeps only the kReleaseMembers names at any depth and returns a discarded value on
  // malformed text, so bad JSON and a non-array both reach the EAppError below.
  const nlohmann::json page = json_read::Parse(body, kReleaseMembers);
  if (page.is_discarded() || !page.is_array())
    throw EAppError("Risposta GitHub inattesa (non è un elenco di release).");
  std::vector<TGithubRelease> releases;
  releases.reserve(page.size());
  for (const auto& element : page) {
    const nlohmann::json& object = json_read::AsObject(element);
    TGithubRelease release;
    release.Tag = json_read::Text(object, "tag_name");
    const auto assets = object.find("assets");
    if (assets != object.end() && assets->is_array()) release.Assets = AssetsOf(*assets);
    releases.push_back(std::move(release));
  }
  return releases;
}

TReleaseChoice ChooseRelease(const std::vector<TGithubRelease>& releases, TLlamaBackend backend,
                             TAssetPlatform platform) {
  TReleaseChoice choice;
  const std::string pattern = AssetPatternFor(backend, platform);
  std::vector<const TGithubRelease*> skipped;
  // The first release with the archive wins, which is the newest one that fits; every release
  // before it is collected in skipped for the explanation line.
  for (const auto& release : releases) {
    const std::optional<TGithubAsset> asset = FindAssetByPattern(release.Assets, pattern);
    if (!asset) {
      skipped.push_back(&release);
      continue;
    }
    choice.Release = release;
    choice.Asset = *asset;
    if (!skipped.empty()) choice.LogLines.push_back(SkippedLine(skipped, pattern, release));
    choice.LogLines.push_back("Scelta la release " + TagText(release) + ": " + asset->Name + ".");
    return choice;
  }

  const std::string backendName = BackendDisplayName(backend);
  const std::string platformName = AssetPlatformName(platform);
  // An empty pattern means no archive is published for this backend and platform, and this is
  // reported before anything about the list. FindReleaseForBackend reaches this branch with an
  // empty list, without asking GitHub.
  if (pattern.empty())
    choice.Message = "llama.cpp non pubblica il motore " + backendName + " per questo sistema.";
  else if (releases.empty())
    choice.Message = "GitHub non ha elencato alcuna release di llama.cpp.";
  else
    choice.Message =
        (releases.size() == 1
             ? std::string("L'ultima release")
             : "Nessuna delle ultime " + std::to_string(releases.size()) + " release") +
        " di llama.cpp " + (releases.size() == 1 ? "non contiene" : "contiene") + " il motore " +
        backendName + " per " + platformName + " (archivio \"" + pattern + "\").";
  // CUDA on any platform but WindowsX64 adds the hint to use Vulkan instead.
  if (backend == TLlamaBackend::lbCuda && platform != TAssetPlatform::WindowsX64)
    choice.Suggestion =
        "Per Linux llama.cpp non pubblica build CUDA: con una GPU NVIDIA usa il backend Vulkan.";
  choice.LogLines.push_back(choice.Message);
  if (!choice.Suggestion.empty()) choice.LogLines.push_back(choice.Suggestion);
  return choice;
}

std::vector<TGithubRelease> FetchReleasePage(const std::string& repository, int perPage, int page,
                                             const std::function<bool()>& isCancelled) {
  THttpClient client;
  client.SetHeader("Accept", "application/vnd.github+json");
  // The client caps the answer's size.
  if (isCancelled) client.IsCancelled = isCancelled;
  const THttpResponse response =
      client.Get(GithubApiBase() + "/repos/" + repository +
                 "/releases?per_page=" + std::to_string(perPage) + "&page=" + std::to_string(page));
  // Asked again after Get returns, because a cancelled transfer returns normally with whatever had
  // arrived. That partial answer must be neither parsed nor reported as a refusal.
  if (isCancelled && isCancelled()) throw EAbort();
  if (response.StatusCode != 200)
    throw ApiRefusal(TApiService::GitHub, response.StatusCode, response.Body);
  return ParseReleasePage(response.Body);
}

TReleaseChoice FindReleaseForBackend(const std::string& repository, TLlamaBackend backend,
                                     TAssetPlatform platform, const TReleaseFetchOptions& options,
                                     const std::function<bool()>& isCancelled) {
  const int maxReleases = std::max(1, options.MaxReleases);
  const int perPage = std::clamp(options.PerPage, 1, 100);
  const std::string pattern = AssetPatternFor(backend, platform);
  // No release can carry a build that is not published for the platform.
  if (pattern.empty()) return ChooseRelease({}, backend, platform);
  std::vector<TGithubRelease> seen;
  for (int page = 1; static_cast<int>(seen.size()) < maxReleases; ++page) {
    std::vector<TGithubRelease> releases = FetchReleasePage(repository, perPage, page, isCancelled);
    // A page shorter than asked is the end of the list. It is judged before the trim below, so
    // cutting a page to fit does not look like an end.
    const bool lastPage = static_cast<int>(releases.size()) < perPage;
    // room keeps the total at maxReleases. With MaxReleases 100 and PerPage 30, the fourth page
    // arrives with 90 already seen and is cut to 10.
    const std::size_t room = static_cast<std::size_t>(maxReleases) - seen.size();
    if (releases.size() > room) releases.resize(room);
    bool found = false;
    for (auto& release : releases) {
      found = found || FindAssetByPattern(release.Assets, pattern).has_value();
      seen.push_back(std::move(release));
    }
    // The loop stops on the first page holding a fitting release, so later pages are never fetched
    // once the choice is certain.
    if (found || lastPage) break;
  }
  return ChooseRelease(seen, backend, platform);
}
