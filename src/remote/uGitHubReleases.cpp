#include "remote/uGitHubReleases.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "core/uErrors.h"
#include "core/uText.h"
#include "remote/uArchive.h"
#include "remote/uHttpClient.h"
#include "remote/uJsonRead.h"
#include "remote/uRegex.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultGithubApi = "https://api.github.com";
// The release list asks for this many; more in an answer are not looked at.
constexpr int kReleasesAsked = 15;

std::string Format(const char* pattern, int code, const std::string& text) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, code);
  return buffer + text;
}

// The partial file of one download, "<destination>.<6 random characters>.part": a new
// file of its own, so two downloads of one destination (a cancelled one still ending
// and its successor) never share it, and a file or link already under the name is
// never opened. The ".part" ending keeps it out of the model list. Removed unless
// Commit() moved it into place.
class TPartFile {
 public:
  explicit TPartFile(std::string finalPath) : FFinalPath(std::move(finalPath)) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    // Made here rather than by mkstemps, which would leave every model readable by its
    // owner only: the file gets the usual mode less the umask, as before.
    for (int attempt = 0; FFd < 0; ++attempt) {
      std::string unique(6, '\0');
      for (char& c : unique) c = kLetters[pick(random)];
      FPartPath = FFinalPath + "." + unique + ".part";
      FFd = ::open(FPartPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (FFd < 0 && (errno != EEXIST || attempt == 99))
        throw EAppError("Impossibile creare il file " + FPartPath + ": " + std::strerror(errno));
    }
  }
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;
  ~TPartFile() {
    if (FFd >= 0) ::close(FFd);
    if (!FCommitted) {
      std::error_code ignored;
      fs::remove(FPartPath, ignored);
    }
  }

  // The client hands over pieces of up to its receive buffer; they go straight to the
  // file, without another copy.
  void Write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(FFd, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0)
        throw EAppError("Scrittura di " + FPartPath + " non riuscita: " + std::strerror(errno));
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  // Closes the file, reporting a failed final write (some file systems report a full
  // disk only here).
  void Close() {
    const int fd = FFd;
    FFd = -1;
    if (::close(fd) != 0)
      throw EAppError("Scrittura di " + FPartPath + " non riuscita: " + std::strerror(errno));
  }

  void Commit() {
    std::error_code error;
    fs::rename(FPartPath, FFinalPath, error);
    if (error)
      throw EAppError("Impossibile salvare il file " + FFinalPath + ": " + error.message());
    FCommitted = true;
  }

 private:
  std::string FPartPath;
  std::string FFinalPath;
  int FFd = -1;
  bool FCommitted = false;
};

struct TPlatformPatterns {
  const char* Cpu;
  const char* Cuda;
  const char* Vulkan;
  const char* CudaRuntime;
  const char* Name;
};

// The build names of llama.cpp's release archives for each platform.
const TPlatformPatterns& PatternsOf(TAssetPlatform platform) {
  static const TPlatformPatterns kWindows{"win-cpu-x64", "win-cuda", "win-vulkan-x64",
                                          "cudart-llama-bin-win-cu", "Windows"};
  static const TPlatformPatterns kLinuxX64{"bin-ubuntu-x64", "bin-ubuntu-cuda",
                                           "bin-ubuntu-vulkan-x64", "cudart-llama-bin-ubuntu-cu",
                                           "Linux"};
  static const TPlatformPatterns kLinuxArm64{"bin-ubuntu-arm64", "bin-ubuntu-cuda",
                                             "bin-ubuntu-vulkan-arm64",
                                             "cudart-llama-bin-ubuntu-cu", "Linux"};
  switch (platform) {
    case TAssetPlatform::WindowsX64: return kWindows;
    case TAssetPlatform::LinuxArm64: return kLinuxArm64;
    case TAssetPlatform::LinuxX64: break;
  }
  return kLinuxX64;
}

}  // namespace

// ---- Downloads ----

TProgressBridge::TProgressBridge(TProgressProc ACallback, TCancelTest AIsCancelled)
    : FCallback(std::move(ACallback)), FIsCancelled(std::move(AIsCancelled)) {}

void TProgressBridge::HandleReceiveData(int64_t AContentLength, int64_t AReadCount, bool& AAbort) {
  if (FIsCancelled && FIsCancelled()) {
    AAbort = true;
    return;
  }
  // A declared length of 0 tells nothing about the body: no total then.
  if (FCallback) FCallback(AReadCount, AContentLength > 0 ? AContentLength : -1);
}

void DownloadFile(const std::string& url, const std::string& path, const TProgressProc& progress,
                  const TCancelTest& isCancelled) {
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
      throw EAppError("Impossibile creare la cartella " + folder.string() + ": " + error.message());
  }

  THttpClient client;
  client.SetHeader("User-Agent", "Tovimere");
  bool aborted = false;
  std::unique_ptr<TProgressBridge> bridge;
  if (progress || isCancelled) {
    bridge = std::make_unique<TProgressBridge>(progress, isCancelled);
    client.OnReceiveData = [&bridge, &aborted](int64_t contentLength, int64_t readCount,
                                               bool& abort) {
      bridge->HandleReceiveData(contentLength, readCount, abort);
      if (abort) aborted = true;
    };
  }

  // A cancel also reaches a transfer that receives nothing (a stalled connection),
  // which would otherwise see it only at its next chunk or after the idle time-out.
  if (isCancelled) client.IsCancelled = isCancelled;

  // The body goes beside the destination and replaces it only when complete, so a
  // failed or cancelled download never leaves a truncated file under the real name.
  TPartFile part(path);
  int64_t received = 0;
  const THttpResponse response =
      client.GetToSink(url, [&part, &received](const char* data, std::size_t size) {
        part.Write(data, size);
        received += static_cast<int64_t>(size);
      });
  part.Close();

  if (aborted || (isCancelled && isCancelled())) throw EAbort();
  // Only a 2xx answer is the file: a redirect that was not followed (a 3xx without a
  // Location) is as much a failure as an error status.
  if (response.StatusCode < 200 || response.StatusCode >= 300)
    throw EAppError(
        Format("Download fallito: HTTP %d ", response.StatusCode, response.ReasonPhrase));
  if (response.ContentLength >= 0 && received != response.ContentLength)
    throw EAppError("Download incompleto: ricevuti " + std::to_string(received) + " byte su " +
                    std::to_string(response.ContentLength) + ".");
  part.Commit();
}

// ---- GitHub releases ----

std::string GithubApiBase() {
  const char* value = std::getenv("TOVIMERE_GITHUB_API");
  std::string base = value && *value ? value : kDefaultGithubApi;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

TAssetPlatform CurrentAssetPlatform() {
#if defined(_WIN32)
  return TAssetPlatform::WindowsX64;
#elif defined(__aarch64__)
  return TAssetPlatform::LinuxArm64;
#else
  return TAssetPlatform::LinuxX64;
#endif
}

std::string AssetPlatformName(TAssetPlatform platform) { return PatternsOf(platform).Name; }

std::string AssetPatternFor(TLlamaBackend backend) {
  return AssetPatternFor(backend, CurrentAssetPlatform());
}

std::string AssetPatternFor(TLlamaBackend backend, TAssetPlatform platform) {
  const TPlatformPatterns& patterns = PatternsOf(platform);
  switch (backend) {
    case TLlamaBackend::lbCuda: return patterns.Cuda;
    case TLlamaBackend::lbVulkan: return patterns.Vulkan;
    case TLlamaBackend::lbCpu: break;
  }
  return patterns.Cpu;
}

std::string ReleasePattern(TAssetPlatform platform) { return PatternsOf(platform).Cpu; }

std::string CudaRuntimePattern(TAssetPlatform platform) { return PatternsOf(platform).CudaRuntime; }

std::vector<TGithubAsset> FetchLatestRelease(const std::string& repository, std::string& tag,
                                             const TCancelTest& isCancelled) {
  tag.clear();
  THttpClient client;
  client.SetHeader("User-Agent", "Tovimere");
  client.SetHeader("Accept", "application/vnd.github+json");
  // The client caps the answer's size.
  if (isCancelled) client.IsCancelled = isCancelled;
  const THttpResponse response =
      client.Get(GithubApiBase() + "/repos/" + repository + "/releases?per_page=15");
  if (isCancelled && isCancelled()) throw EAbort();
  if (response.StatusCode != 200)
    throw EAppError(
        Format("GitHub API ha risposto %d: ", response.StatusCode, response.ReasonPhrase));

  const nlohmann::json releases = nlohmann::json::parse(response.Body, nullptr, false);
  if (releases.is_discarded() || !releases.is_array())
    throw EAppError("Risposta GitHub inattesa (non e' un elenco di release).");

  const std::string pattern = ReleasePattern();
  int walked = 0;
  for (const auto& element : releases) {
    if (walked++ == kReleasesAsked) break;
    const nlohmann::json& release = json_read::AsObject(element);
    const auto assets = release.find("assets");
    if (assets == release.end() || !assets->is_array()) continue;
    std::vector<TGithubAsset> parsed = ParseAssets(*assets);
    TGithubAsset cpu;
    if (FindAssetByPattern(parsed, pattern, cpu)) {
      tag = json_read::Text(release, "tag_name");
      return parsed;
    }
  }
  throw EAppError("Nessuna release recente di llama.cpp contiene gli eseguibili " +
                  AssetPlatformName() + " attesi.");
}

std::vector<TGithubAsset> ParseAssets(const nlohmann::json& assets) {
  std::vector<TGithubAsset> result;
  if (!assets.is_array()) return result;
  for (const auto& element : assets) {
    const nlohmann::json& item = json_read::AsObject(element);
    TGithubAsset asset;
    asset.Name = json_read::Text(item, "name");
    asset.DownloadUrl = json_read::Text(item, "browser_download_url");
    asset.SizeBytes = json_read::Int64(item, "size");
    if (!asset.Name.empty() && !asset.DownloadUrl.empty()) result.push_back(std::move(asset));
  }
  return result;
}

bool FindAssetByPattern(const std::vector<TGithubAsset>& assets, const std::string& pattern,
                        TGithubAsset& asset) {
  asset = TGithubAsset{};
  if (pattern.empty()) return false;
  const std::string wanted = ToLowerAscii(pattern);
  // "win-cuda" also occurs in the runtime archives' names; those are only wanted when
  // asked for by name.
  const bool runtimeWanted = wanted.find("cudart") != std::string::npos;
  for (const auto& candidate : assets) {
    const std::string name = ToLowerAscii(candidate.Name);
    if (!runtimeWanted && name.find("cudart") != std::string::npos) continue;
    if (name.find(wanted) != std::string::npos) {
      asset = candidate;
      return true;
    }
  }
  return false;
}

std::string CudaVersionOf(const std::string& assetName) {
  static const TRegex kVersion(R"(cu(?:da)?-?(\d+\.\d+))", true);
  std::vector<std::string> groups;
  return kVersion.Search(assetName, groups) ? groups[1] : std::string();
}

bool FindCudaRuntimeAsset(const std::vector<TGithubAsset>& assets, const std::string& mainAssetName,
                          TGithubAsset& asset, TAssetPlatform platform) {
  asset = TGithubAsset{};
  const std::string pattern = ToLowerAscii(CudaRuntimePattern(platform));
  const std::string version = CudaVersionOf(mainAssetName);
  const TGithubAsset* first = nullptr;
  for (const auto& candidate : assets) {
    if (ToLowerAscii(candidate.Name).find(pattern) == std::string::npos) continue;
    if (!first) first = &candidate;
    if (!version.empty() && CudaVersionOf(candidate.Name) == version) {
      asset = candidate;
      return true;
    }
  }
  if (!first) return false;
  asset = *first;
  return true;
}

// ---- Archives ----

void ExtractZip(const std::string& archivePath, const std::string& destFolder,
                const TExtractOptions& options) {
  ExtractArchive(archivePath, destFolder, options.StripTopFolder);
}
