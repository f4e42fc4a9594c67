/*
 * Computes SHA-256 digests through libcrypto's EVP interface and checks them against digests
 * published by Hugging Face and GitHub. TSha256 creates and initialises one EVP context in its
 * constructor, and each Update adds bytes to it. HexDigest finishes a copy of that context, so
 * hashing can go on afterwards. HashFilePrefix pushes a file's leading bytes into a caller's
 * TSha256 in 1 MiB reads. The parse and compare helpers accept only 64 hex digits and hand back
 * lower-case text.
 */
#include "core/uSha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/uText.h"
#include "platform/uErrors.h"

namespace {

// Every EVP call made here returns 1 on success, and any other value becomes an EAppError that
// names the step.
void Check(int rc, const char* what) {
  if (rc != 1) throw EAppError(std::string("SHA-256: ") + what + " non riuscito");
}

// A SHA-256 is 32 bytes, so it is 64 hex digits; either case is accepted, and a prefix or blanks
// make the text fail.
bool IsHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

void TSha256::TCtxDeleter::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// FCtx owns the context before the init call, so if that call throws, the member's deleter still
// frees the context.
TSha256::TSha256() : FCtx(EVP_MD_CTX_new()) {
  if (!FCtx) throw EAppError("SHA-256: memoria insufficiente");
  Check(EVP_DigestInit_ex(FCtx.get(), EVP_sha256(), nullptr), "avvio");
}

TSha256::~TSha256() = default;

void TSha256::Update(const char* data, std::size_t size) {
  // An empty piece leaves the state unchanged, so the library is not called and `data` is not
  // read.
  if (size == 0) return;
  Check(EVP_DigestUpdate(FCtx.get(), data, size), "aggiornamento");
}

std::string TSha256::HexDigest() const {
  // Finalising consumes a context: finish a copy so the stream can go on.
  std::unique_ptr<evp_md_ctx_st, TCtxDeleter> copy(EVP_MD_CTX_new());
  if (!copy) throw EAppError("SHA-256: memoria insufficiente");
  Check(EVP_MD_CTX_copy_ex(copy.get(), FCtx.get()), "copia");
  // The buffer is sized for any EVP digest; for SHA-256 `length` comes back as 32, which gives 64
  // hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Check(EVP_DigestFinal_ex(copy.get(), digest, &length), "chiusura");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble goes first: byte 0xA7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

void HashFilePrefix(const std::string& path, int64_t size, TSha256& hash) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw EAppError("Impossibile leggere " + path + ": " + std::strerror(errno));
  std::vector<char> buffer(1 << 20);
  int64_t left = size;
  while (left > 0) {
    // A read never goes past `size`: a prefix of 3 MiB plus 10 bytes takes three full reads and
    // then one of 10 bytes.
    const auto want = std::min<int64_t>(left, static_cast<int64_t>(buffer.size()));
    file.read(buffer.data(), want);
    const std::streamsize got = file.gcount();
    // Zero bytes read means the stream stopped: bad() marks an I/O error, and otherwise the file
    // ended before `size` bytes.
    if (got <= 0) {
      if (file.bad()) throw EAppError("Impossibile leggere " + path + ": " + std::strerror(errno));
      throw EAppError("Il file " + path + " è più corto del previsto");
    }
    hash.Update(buffer.data(), static_cast<std::size_t>(got));
    left -= got;
  }
}

std::optional<std::string> ParseHfLfsOid(std::string_view oid) {
  if (!IsHex64(oid)) return std::nullopt;
  // Input of either case is returned in lower case, so our digests and published ones can be
  // compared as plain strings.
  return ToLowerAscii(std::string(oid));
}

std::optional<std::string> ParseGitHubDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // The prefix is matched regardless of case, so "SHA256:" passes too; the rest must be bare hex.
  if (digest.size() < kPrefix.size() ||
      !SameTextAscii(std::string(digest.substr(0, kPrefix.size())), std::string(kPrefix)))
    return std::nullopt;
  return ParseHfLfsOid(digest.substr(kPrefix.size()));
}

bool DigestMatches(std::string_view hexDigest, std::string_view published) {
  // Both sides must be well-formed, so two identical malformed strings still do not match.
  return IsHex64(hexDigest) && IsHex64(published) &&
         SameTextAscii(std::string(hexDigest), std::string(published));
}
