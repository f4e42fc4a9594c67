/*
 * Queries the Hugging Face hub for GGUF models and their files, and reads the repository names a
 * user types. SearchModels and ListGgufFiles build an API address on HfSiteAddress and fetch it
 * through GetIndexArray. GetIndexArray adds a stored token, honours cancellation and refuses every
 * status but 200. SearchResultsOf or GgufFilesOf then turn the JSON array into results, and
 * ParseSearchAnswer and ParseTreeAnswer run the same reading on a body already at hand.
 */
#include "remote/uHfHub.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "core/uHfToken.h"
#include "core/uModelNames.h"
#include "core/uRegex.h"
#include "core/uSha256.h"
#include "core/uText.h"
#include "core/uUrl.h"
#include "platform/uErrors.h"
#include "remote/uApiError.h"
#include "remote/uHttpClient.h"
#include "remote/uJsonRead.h"

namespace {

constexpr const char* kDefaultHfSite = "https://huggingface.co";

bool IsQueryUnreserved(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '-':
    case '.':
    case '@':
    case '_': return true;
    default: return false;
  }
}

bool EndsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

nlohmann::json ParseIndexArray(const std::string& body, json_read::TMemberNames keep) {
  nlohmann::json value = json_read::Parse(body, keep);
  // A discarded parse and any non-array value both come back as an empty array, so callers get no
  // results rather than an error.
  if (value.is_discarded() || !value.is_array()) return nlohmann::json::array();
  return value;
}

// GETs an index address and returns its JSON array; an answer that is not an array is
// no error and reads as an empty one. The client caps the answer's size.
nlohmann::json GetIndexArray(const std::string& url, json_read::TMemberNames keep,
                             const std::function<bool()>& isCancelled) {
  THttpClient client;
  // As with downloads: a gated or private repository is not even listed without the
  // token. The client sends it to the hub's own host only, never after a redirect away.
  if (const auto token = FindHfToken()) client.SetBearerToken(*token);
  if (isCancelled) client.IsCancelled = isCancelled;
  const THttpResponse response = client.Get(url);
  // Checked after the request returns, so a cancel ends in EAbort even when an answer arrived.
  if (isCancelled && isCancelled()) throw EAbort();
  if (response.StatusCode != 200)
    throw ApiRefusal(TApiService::HuggingFace, response.StatusCode, response.Body);
  return ParseIndexArray(response.Body, keep);
}

// The host (and port, when given) of the site address.
std::string SiteAuthority() {
  std::string site = HfSiteAddress();
  const std::size_t scheme = site.find("://");
  if (scheme != std::string::npos) site.erase(0, scheme + 3);
  const std::size_t slash = site.find('/');
  if (slash != std::string::npos) site.erase(slash);
  return site;
}

// The members SearchResultsOf and GgufFilesOf read.
constexpr std::string_view kSearchMembers[] = {"id", "downloads", "likes"};
constexpr std::string_view kTreeMembers[] = {"type", "path", "size", "lfs", "oid"};

std::vector<THfSearchResult> SearchResultsOf(const nlohmann::json& models) {
  std::vector<THfSearchResult> results;
  for (const auto& element : models) {
    const nlohmann::json& model = json_read::AsObject(element);
    THfSearchResult result;
    result.RepoId = json_read::Text(model, "id");
    // Entries without an id are skipped; the others keep their place in the hub's order.
    if (result.RepoId.empty()) continue;
    result.Downloads = json_read::Int64(model, "downloads");
    result.Likes = json_read::Int64(model, "likes");
    result.ParamSize = ExtractParamSize(result.RepoId);
    results.push_back(std::move(result));
  }
  return results;
}

std::vector<THfFile> GgufFilesOf(const nlohmann::json& entries) {
  std::vector<THfFile> files;
  for (const auto& element : entries) {
    const nlohmann::json& entry = json_read::AsObject(element);
    const std::string type = json_read::Text(entry, "type");
    const std::string path = json_read::Text(entry, "path");
    // Both tests ignore ASCII case: a "File" named "Model-Q4_K_M.GGUF" is kept, while folders and
    // other files are dropped.
    if (ToLowerAscii(type) != "file" || !EndsWith(ToLowerAscii(path), ".gguf")) continue;
    THfFile file;
    file.FileName = path;
    file.SizeBytes = json_read::Int64(entry, "size");
    file.Quant = ExtractQuant(path);
    // Only LFS entries carry a hash. When lfs is missing or not an object, or its oid does not
    // parse, Sha256 stays empty.
    if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object())
      file.Sha256 = ParseHfLfsOid(json_read::Text(*lfs, "oid")).value_or("");
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

std::string HfSiteAddress() { return ServiceAddress("TOVIMERE_HF_URL", kDefaultHfSite); }

std::string EncodeQueryValue(const std::string& query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : query) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsQueryUnreserved(byte)) {
      encoded += c;
    } else if (byte == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      // Every other byte becomes '%' and two upper-case hex digits, high nibble first: '/' gives
      // "%2F", and the UTF-8 bytes of "é" give "%C3%A9".
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

std::vector<THfSearchResult> SearchModels(const std::string& query, int32_t limit,
                                          const std::function<bool()>& isCancelled) {
  // Asks only for GGUF models, most downloaded first, with `limit` passed as given.
  return SearchResultsOf(
      GetIndexArray(HfSiteAddress() + "/api/models?search=" + EncodeQueryValue(query) +
                        "&filter=gguf&sort=downloads&direction=-1&limit=" + std::to_string(limit),
                    kSearchMembers, isCancelled));
}

std::vector<THfSearchResult> ParseSearchAnswer(const std::string& body) {
  return SearchResultsOf(ParseIndexArray(body, kSearchMembers));
}

std::vector<THfFile> ListGgufFiles(const THfRepo& repo, const std::function<bool()>& isCancelled) {
  return GgufFilesOf(GetIndexArray(HfSiteAddress() + "/api/models/" + repo.Id() + "/tree/main",
                                   kTreeMembers, isCancelled));
}

std::vector<THfFile> ParseTreeAnswer(const std::string& body) {
  return GgufFilesOf(ParseIndexArray(body, kTreeMembers));
}

std::string BuildResolveUrl(const THfRepo& repo, const std::string& fileName) {
  // The file is addressed on the main branch, the same branch ListGgufFiles lists.
  return HfSiteAddress() + HfResolvePath(repo.Org, repo.Name, "main", fileName);
}

std::optional<THfRepo> ParseHfRepoInput(const std::string& input) {
  const std::string text = Trim(input);

  std::vector<std::string> groups;
  // A name holds no blank and no control character: those end it, as they are trimmed
  // from the ends, so what was read reads the same when given again as "org/repo".
  const TRegex address(
      TRegex::Escape(SiteAuthority()) + R"(/([^/\s\x00-\x20\x7f]+)/([^/\s\x00-\x20\x7f]+))", true);
  // Anchored at both ends: exactly "org/repo", with no third part.
  static const TRegex kShortForm(R"(^([^/\s\x00-\x20\x7f]+)/([^/\s\x00-\x20\x7f]+)$)");
  if (address.Search(text, groups) || kShortForm.Search(text, groups))
    return THfRepo{groups[1], groups[2]};
  return std::nullopt;
}
