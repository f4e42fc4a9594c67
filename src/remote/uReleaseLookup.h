#pragma once
// Finding the llama.cpp release to install on GitHub: the releases are read page by
// page, newest first, until one carries the archive of the backend the user picked;
// the choice comes with the words that explain it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/uBackend.h"
#include "remote/uGitHubReleases.h"

// "https://api.github.com", or the value of TOVIMERE_GITHUB_API (read at each call),
// without a trailing slash.
std::string GithubApiBase();

// One release as the releases API lists it.
struct TGithubRelease {
  std::string Tag;  // tag_name
  std::vector<TGithubAsset> Assets;
};

// One page of the releases API (a JSON array of release objects, newest first). Bytes
// that are not UTF-8 cost one character each, not the page. Assets without a name or a
// download address are left out. Throws EAppError "Risposta GitHub inattesa (non è un
// elenco di release)." when the body is not a JSON array, and the JSON reader's message
// when a release or an asset is not an object.
std::vector<TGithubRelease> ParseReleasePage(const std::string& body);

struct TReleaseChoice {
  // The release taken and its archive for the backend; empty when none has one.
  std::optional<TGithubRelease> Release;
  TGithubAsset Asset;
  // For the log: which release was taken and, when it is not the newest, why.
  std::vector<std::string> LogLines;
  // When no release fits: what the window says, and what the user can do instead
  // (empty when there is nothing to suggest).
  std::string Message;
  std::string Suggestion;
};

// The newest of `releases` (newest first) with `backend`'s archive for `platform`.
TReleaseChoice ChooseRelease(const std::vector<TGithubRelease>& releases, TLlamaBackend backend,
                             TAssetPlatform platform = CurrentAssetPlatform());

struct TReleaseFetchOptions {
  // Releases asked for per request ("per_page", at most 100 on GitHub).
  int PerPage = 30;
  // Releases looked at in all: older ones are not "recent".
  int MaxReleases = 100;
};

// One page (1 = newest) of `repository`'s ("owner/name") releases:
// GET <api>/repos/<repository>/releases?per_page=<perPage>&page=<page>.
// Throws EAppError with ApiRefusal's Italian text for any status but 200,
// the page parser's messages, or the transport's message (an answer over the client's
// cap among them). `isCancelled`, asked while the answer is awaited and read, ends it
// with EAbort.
std::vector<TGithubRelease> FetchReleasePage(const std::string& repository, int perPage, int page,
                                             const std::function<bool()>& isCancelled = {});

// Asks for pages, newest first, until a release with `backend`'s archive for `platform`
// turns up, the list ends (a page shorter than asked) or MaxReleases have been seen;
// then chooses among all releases seen (ChooseRelease). Throws as FetchReleasePage.
TReleaseChoice FindReleaseForBackend(const std::string& repository, TLlamaBackend backend,
                                     TAssetPlatform platform = CurrentAssetPlatform(),
                                     const TReleaseFetchOptions& options = {},
                                     const std::function<bool()>& isCancelled = {});
