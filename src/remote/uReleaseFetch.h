#pragma once
// Paging through a repository's releases on GitHub until one carries the archive the
// chosen backend needs.

#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "remote/uGitHubReleases.h"
#include "remote/uReleaseChoice.h"

struct TReleaseFetchOptions {
  // Releases asked for per request ("per_page", at most 100 on GitHub).
  int PerPage = 30;
  // Releases looked at in all: older ones are not "recent".
  int MaxReleases = 100;
};

// One page (1 = newest) of `repository`'s ("owner/name") releases:
// GET <api>/repos/<repository>/releases?per_page=<perPage>&page=<page>.
// Throws EAppError "GitHub API ha risposto %d: %s" for any status but 200, the page
// parser's messages, or the transport's message.
std::vector<TGithubRelease> FetchReleasePage(const std::string& repository, int perPage, int page);

// Asks for pages, newest first, until a release with `backend`'s archive for `platform`
// turns up, the list ends (a page shorter than asked) or MaxReleases have been seen;
// then chooses among all releases seen (ChooseRelease). Throws as FetchReleasePage.
TReleaseChoice FindReleaseForBackend(const std::string& repository, TLlamaBackend backend,
                                     TAssetPlatform platform = CurrentAssetPlatform(),
                                     const TReleaseFetchOptions& options = {});
