#pragma once
// Choosing the llama.cpp release to install: the newest recent release that carries
// the archive of the backend the user picked, and the words that explain the choice.

#include <optional>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "remote/uGitHubReleases.h"

// One release as the releases API lists it.

// One page of the releases API (a JSON array of release objects, newest first).
// Throws EAppError "Risposta GitHub inattesa (non e' un elenco di release)." when the
// body is not a JSON array, and the JSON reader's message when an element is not an
// object.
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

// The backend's name as the user knows it ("CPU", "CUDA", "Vulkan").
std::string BackendDisplayName(TLlamaBackend backend);
