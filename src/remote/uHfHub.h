#pragma once
// The Hugging Face model index: search, a repository's GGUF files, download addresses and
// the user's repository text. The labels and number formats shown for them are in
// core/uModelNames.h; the download itself is DownloadModel (uModelDownload.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// "https://huggingface.co", or the value of TOVIMERE_HF_URL (read at each call),
// without a trailing slash.
std::string HfSiteAddress();

struct THfSearchResult {
  std::string RepoId;  // never empty in a result
  int64_t Downloads = 0;
  int64_t Likes = 0;
  std::string ParamSize;  // ExtractParamSize(RepoId) (core/uModelNames.h)
};

// A repository of the index: "<Org>/<Name>".
struct THfRepo {
  std::string Org;
  std::string Name;
  std::string Id() const { return Org + "/" + Name; }
};

struct THfFile {
  std::string FileName;  // path inside the repository, as the index gives it
  int64_t SizeBytes = 0;
  std::string Quant;  // ExtractQuant(FileName) (core/uModelNames.h)
  // The published SHA-256 (the tree entry's lfs.oid) in our form; empty when none.
  std::string Sha256{};
};

// The query as a URL query value: letters, digits and !$'()*-.@_ unchanged, blank as
// "+", every other byte as %XX (upper-case hex; UTF-8 bytes of non-ASCII text).
std::string EncodeQueryValue(const std::string& query);

// The most downloaded repositories with GGUF files matching `query` (not trimmed).
// The Hugging Face token, when there is one (FindHfToken), goes with the request, to the
// hub's host only. Throws ApiRefusal's EAppError (uApiError.h) for any status but 200,
// the client's for an answer over 8 MiB, or the transport's message. A body that is not
// a JSON array gives an empty result. `isCancelled`, asked while the answer is awaited and
// read, ends the request with EAbort.
std::vector<THfSearchResult> SearchModels(const std::string& query, int32_t limit,
                                          const std::function<bool()>& isCancelled = {});

// The .gguf files at the top of the main branch's tree of the repository (folders are
// not entered). Sends the token, fails and is cancelled like SearchModels.
std::vector<THfFile> ListGgufFiles(const THfRepo& repo,
                                   const std::function<bool()>& isCancelled = {});

// The two answers read as the calls above read them (for checking them apart from
// the network): a body that is not a JSON array gives nothing; an element that is not
// an object throws EAppError.
std::vector<THfSearchResult> ParseSearchAnswer(const std::string& body);
std::vector<THfFile> ParseTreeAnswer(const std::string& body);

// "<site>/<org>/<repo>/resolve/main/<fileName>", with org, repo and each '/'-separated part
// of the file's path percent-encoded (HfResolvePath): no name changes the address's shape.
std::string BuildResolveUrl(const THfRepo& repo, const std::string& fileName);

// Reads a repository address ("https://huggingface.co/org/repo/...") or "org/repo",
// blanks around it ignored. Nothing when the text is neither.
std::optional<THfRepo> ParseHfRepoInput(const std::string& input);
