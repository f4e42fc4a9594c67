/*
 * Turns a page of the GitHub releases API into TGithubRelease values and picks the release to use
 * from a list ordered newest first: the first whose assets hold the archive that AssetPatternFor
 * names for the backend and platform. ChooseRelease walks the list once and keeps pointers to the
 * releases it passes over, so SkippedLine can explain in Italian why the newest ones were not
 * used. When no release fits, it fills Message, and for CUDA off Windows a Suggestion, and copies
 * both into LogLines. BackendDisplayName gives the engine name those messages show.
 */
#include "remote/uReleaseChoice.h"

#include <nlohmann/json.hpp>

#include "platform/uErrors.h"
#include "remote/uJsonRead.h"

namespace {

// A release without a tag still needs a readable name in the log, so it gets a fixed placeholder.
std::string TagText(const TGithubRelease& release) {
  return release.Tag.empty() ? std::string("(release senza tag)") : release.Tag;
}

// "b7321", "b7321 e b7320", "b7321, b7320 e b7319".
std::string JoinTags(const std::vector<const TGithubRelease*>& releases) {
  std::string text;
  for (std::size_t i = 0; i < releases.size(); ++i) {
    // Every separator but the last is a comma, and the last pair is joined by " e ". With three
    // tags, i=1 adds ", " and i=2 (i+1 == 3) adds " e ".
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
  // first. For example, five skipped from b7325 to b7321 give "Le 5 release più recenti (da b7325
  // a b7321) non contengono ...".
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

std::string BackendDisplayName(TLlamaBackend backend) {
  switch (backend) {
    case TLlamaBackend::lbCuda: return "CUDA";
    case TLlamaBackend::lbVulkan: return "Vulkan";
    // lbCpu leaves the switch and shares the return below, which also covers any value the switch
    // does not name.
    case TLlamaBackend::lbCpu: break;
  }
  return "CPU";
}

std::vector<TGithubRelease> ParseReleasePage(const std::string& body) {
  // With exceptions turned off, malformed text yields a discarded value, so bad JSON and a body
  // that is not an array both end in the same EAppError.
  const nlohmann::json page = nlohmann::json::parse(body, nullptr, false);
  if (page.is_discarded() || !page.is_array())
    throw EAppError("Risposta GitHub inattesa (non e' un elenco di release).");
  std::vector<TGithubRelease> releases;
  releases.reserve(page.size());
  for (const auto& element : page) {
    const nlohmann::json& object = json_read::AsObject(element);
    TGithubRelease release;
    release.Tag = json_read::Text(object, "tag_name");
    const auto assets = object.find("assets");
    // A missing or non-array "assets" member leaves the release with no assets, so ChooseRelease
    // passes it over.
    if (assets != object.end() && assets->is_array()) release.Assets = ParseAssets(*assets);
    releases.push_back(std::move(release));
  }
  return releases;
}

TReleaseChoice ChooseRelease(const std::vector<TGithubRelease>& releases, TLlamaBackend backend,
                             TAssetPlatform platform) {
  TReleaseChoice choice;
  const std::string pattern = AssetPatternFor(backend, platform);
  std::vector<const TGithubRelease*> skipped;
  // The first release with the archive wins. Because the list runs newest first, that is the
  // newest one that fits, and every release before it is in skipped.
  for (const auto& release : releases) {
    const std::optional<TGithubAsset> asset = FindAssetByPattern(release.Assets, pattern);
    if (!asset) {
      skipped.push_back(&release);
      continue;
    }
    choice.Release = release;
    choice.Asset = *asset;
    // The explanation line is added only when at least one newer release was passed over, and it
    // comes before the line naming the choice.
    if (!skipped.empty()) choice.LogLines.push_back(SkippedLine(skipped, pattern, release));
    choice.LogLines.push_back("Scelta la release " + TagText(release) + ": " + asset->Name + ".");
    return choice;
  }

  const std::string backendName = BackendDisplayName(backend);
  const std::string platformName = AssetPlatformName(platform);
  // Reached only when no release fits. An empty list gets its own message; otherwise the wording
  // agrees in number, so 1 release gives "L'ultima release ... non contiene" and 30 give "Nessuna
  // delle ultime 30 release ... contiene".
  if (releases.empty())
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
