#pragma once
// SHA-256 of a stream of bytes, computed as they arrive (libcrypto's EVP), and the
// published digests it is compared with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;

  void Update(const char* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything given so far, 64 lower-case hex digits. Further updates
  // go on from the same state.
  std::string HexDigest() const;

 private:
  struct TCtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, TCtxDeleter> FCtx;
};

// Feeds the first `size` bytes of the file at `path` into `hash` (a resumed download
// is hashed over the part already on disk). Throws EAppError when the file cannot be
// read or is shorter than `size`.
void HashFilePrefix(const std::string& path, int64_t size, TSha256& hash);

// A published SHA-256 in our form (64 lower-case hex digits), or nullopt when the text
// is not one. From a Hugging Face tree entry's `lfs.oid` (bare hex) and a GitHub
// asset's `digest` ("sha256:<hex>"); any other algorithm prefix is not a SHA-256.
std::optional<std::string> ParseHfLfsOid(std::string_view oid);
std::optional<std::string> ParseGitHubDigest(std::string_view digest);

// True when `hexDigest` (ours) equals the published one, letter case aside.
bool DigestMatches(std::string_view hexDigest, std::string_view published);
