/*
 * Fetches a repository's releases page by page from the GitHub API, newest first, stopping once a
 * page brings a release with the backend's archive, and then lets ChooseRelease choose among
 * everything seen.
 */
#include "remote/uReleaseFetch.h"

#include <algorithm>

#include "platform/uErrors.h"
#include "remote/uHttpClient.h"

std::vector<TGithubRelease> FetchReleasePage(const std::string& repository, int perPage, int page) {
  THttpClient client;
  client.SetHeader("Accept", "application/vnd.github+json");
  const THttpResponse response =
      client.Get(GithubApiBase() + "/repos/" + repository +
                 "/releases?per_page=" + std::to_string(perPage) + "&page=" + std::to_string(page));
  // Any status but 200 becomes an EAppError carrying the code and the server's reason phrase.
  if (response.StatusCode != 200)
    throw EAppError("GitHub API ha risposto " + std::to_string(response.StatusCode) + ": " +
                    response.ReasonPhrase);
  return ParseReleasePage(response.Body);
}

TReleaseChoice FindReleaseForBackend(const std::string& repository, TLlamaBackend backend,
                                     TAssetPlatform platform, const TReleaseFetchOptions& options) {
  const int maxReleases = std::max(1, options.MaxReleases);
  const int perPage = std::clamp(options.PerPage, 1, 100);
  const std::string pattern = AssetPatternFor(backend, platform);
  std::vector<TGithubRelease> seen;
  for (int page = 1; static_cast<int>(seen.size()) < maxReleases; ++page) {
    std::vector<TGithubRelease> releases = FetchReleasePage(repository, perPage, page);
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
    if (found || lastPage) break;
  }
  return ChooseRelease(seen, backend, platform);
}
