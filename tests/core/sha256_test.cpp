#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/uSha256.h"
#include "core/uSha256Thread.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "support/TestSupport.h"

namespace {

// FIPS 180-2 examples.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kTwoBlocks = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
const std::string kTwoBlocksText = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownVectors) {
  struct TCase {
    std::string Input;
    std::string Digest;
  };
  const TCase cases[] = {{"", kEmpty}, {"abc", kAbc}, {kTwoBlocksText, kTwoBlocks}};
  for (const auto& c : cases) {
    TSha256 hash;
    hash.Update(c.Input);
    EXPECT_EQ(hash.HexDigest(), c.Digest) << c.Input;
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  // A million 'a' fed in uneven pieces, as a network delivers them; a digest asked
  // half-way does not disturb the stream.
  TSha256 hash;
  const std::string piece(997, 'a');
  int64_t fed = 0;
  while (fed + 997 <= 1000000) {
    hash.Update(piece);
    fed += 997;
    if (fed == 997 * 500) {
      EXPECT_NE(hash.HexDigest(), kMillionA);
    }
  }
  hash.Update(std::string(static_cast<std::size_t>(1000000 - fed), 'a'));
  EXPECT_EQ(hash.HexDigest(), kMillionA);
}

TEST(Sha256, FilePrefixContinuesWithTheRest) {
  TTempDir dir;
  const std::string path = dir / "model.gguf.part";
  WriteFile(path, kTwoBlocksText + "extra bytes beyond the prefix");
  TSha256 hash;
  HashFilePrefix(path, 20, hash);
  hash.Update(kTwoBlocksText.substr(20));
  EXPECT_EQ(hash.HexDigest(), kTwoBlocks);

  TSha256 none;
  HashFilePrefix(path, 0, none);
  EXPECT_EQ(none.HexDigest(), kEmpty);
}

TEST(Sha256, FilePrefixErrors) {
  TTempDir dir;
  const std::string path = dir / "short.part";
  WriteFile(path, "abc");
  TSha256 hash;
  EXPECT_NE(ErrorOf([&] { HashFilePrefix(path, 4, hash); }).find("più corto"), std::string::npos);
  EXPECT_NE(ErrorOf([&] { HashFilePrefix(dir / "missing", 1, hash); }).find("Impossibile leggere"),
            std::string::npos);
}

TEST(Sha256, PublishedDigests) {
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_EQ(ParseHfLfsOid(kAbc), kAbc);
  EXPECT_EQ(ParseHfLfsOid(upper), kAbc);
  EXPECT_EQ(ParseGitHubDigest("sha256:" + kAbc), kAbc);
  EXPECT_EQ(ParseGitHubDigest("SHA256:" + upper), kAbc);
  // Not a SHA-256: another algorithm, a git blob id, a truncated or padded digest.
  const std::string notOurs[] = {"sha512:" + kAbc,
                                 kAbc,  // a GitHub digest always names its algorithm
                                 "sha256:" + kAbc.substr(1),
                                 "sha256:" + kAbc + " ",
                                 "sha256:",
                                 ""};
  for (const auto& text : notOurs) EXPECT_EQ(ParseGitHubDigest(text), std::nullopt) << text;
  const std::string badOids[] = {"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391",  // git SHA-1
                                 "g" + kAbc.substr(1), "sha256:" + kAbc, ""};
  for (const auto& text : badOids) EXPECT_EQ(ParseHfLfsOid(text), std::nullopt) << text;

  EXPECT_TRUE(DigestMatches(kAbc, upper));
  EXPECT_FALSE(DigestMatches(kAbc, kEmpty));
  EXPECT_FALSE(DigestMatches("", ""));
}

// A partial file written piece by piece while the thread hashes it, as a download does.
struct THashedFile {
  TTempDir Dir;
  TPartFile Part{Dir / "model.gguf"};
  TSha256Thread Hash;

  explicit THashedFile(std::size_t blockSize)
      : Hash([this](int64_t offset, char* buffer,
                    std::size_t size) { return Part.ReadAt(offset, buffer, size); },
             blockSize) {}
  void Write(std::string_view bytes) {
    Part.Write(bytes.data(), bytes.size());
    Hash.Reached(Part.Size());
  }
};

// Hashing on a thread of its own, from the file, gives the digest of a plain TSha256
// whatever the block size and the sizes of the pieces written.
TEST(Sha256Thread, SameDigestAsOnTheCallingThread) {
  const std::string million(1000000, 'a');
  struct TCase {
    std::size_t BlockSize;
    std::size_t Piece;
  };
  const TCase cases[] = {{1, 7},           {64, 997},    {4096, 1},
                         {1 << 20, 16384}, {1000, 1000}, {333, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.BlockSize) + "/" + std::to_string(c.Piece));
    THashedFile file(c.BlockSize);
    const std::size_t count = c.BlockSize == 1 || c.Piece == 1 ? 20000 : million.size();
    for (std::size_t at = 0; at < count; at += c.Piece)
      file.Write(std::string_view(million).substr(at, std::min(c.Piece, count - at)));
    TSha256 plain;
    plain.Update(million.data(), count);
    EXPECT_EQ(file.Hash.HexDigest(), count == million.size() ? kMillionA : plain.HexDigest());
    // Asking does not end the stream.
    file.Write("abc");
    plain.Update("abc");
    EXPECT_EQ(file.Hash.HexDigest(), plain.HexDigest());
  }
  THashedFile nothing(1024);
  EXPECT_EQ(nothing.Hash.HexDigest(), kEmpty);
}

TEST(Sha256Thread, RestartForgetsEverythingBeforeIt) {
  THashedFile file(16);
  file.Write(std::string(100000, 'x'));
  file.Part.Restart("");
  file.Hash.Restart();
  file.Write("abc");
  EXPECT_EQ(file.Hash.HexDigest(), kAbc);
  file.Part.Restart("");
  file.Hash.Restart();
  EXPECT_EQ(file.Hash.HexDigest(), kEmpty);
}

// A transfer hands over pieces far smaller than a block: the thread reads whole blocks as
// they fill, and the shorter tail only once the digest is asked for.
TEST(Sha256Thread, ReadsWholeBlocksAndTheTailAtTheEnd) {
  constexpr std::size_t kBlock = 64 * 1024;
  const std::string bytes = GeneratedBody(10 * kBlock + 5000);
  TTempDir dir;
  TPartFile part(dir / "model.gguf");
  std::vector<std::size_t> reads;  // on the hashing thread, looked at after the digest
  TSha256Thread hash(
      [&](int64_t offset, char* buffer, std::size_t size) {
        reads.push_back(size);
        return part.ReadAt(offset, buffer, size);
      },
      kBlock);
  for (std::size_t at = 0; at < bytes.size(); at += 16 * 1024) {
    const std::size_t piece = std::min<std::size_t>(16 * 1024, bytes.size() - at);
    part.Write(bytes.data() + at, piece);
    hash.Reached(part.Size());
  }
  TSha256 plain;
  plain.Update(bytes);
  EXPECT_EQ(hash.HexDigest(), plain.HexDigest());
  std::vector<std::size_t> expected(10, kBlock);
  expected.push_back(5000);
  EXPECT_EQ(reads, expected);
}

// A resumed download: the bytes already in the file, then the rest; what lies past the
// end reported is not part of the digest.
TEST(Sha256Thread, BytesAlreadyThereThenTheRest) {
  const TTempDir dir;
  const std::string path = dir / "part";
  WriteFile(path, kTwoBlocksText + "ignored tail");
  TSha256Thread hash(
      [&path](int64_t offset, char* buffer, std::size_t size) {
        const std::string bytes = ReadFile(path);
        const auto from = std::min(bytes.size(), static_cast<std::size_t>(offset));
        const std::size_t count = std::min(size, bytes.size() - from);
        std::copy_n(bytes.data() + from, count, buffer);
        return count;
      },
      8);
  hash.Reached(10);
  hash.Reached(static_cast<int64_t>(kTwoBlocksText.size()));
  EXPECT_EQ(hash.HexDigest(), kTwoBlocks);
}

// A file that cannot be read, or ends before the bytes reported, fails the digest with
// the reason; a restart clears the failure.
TEST(Sha256Thread, ReadFailuresReachTheDigest) {
  std::atomic<bool> broken{true};
  TSha256Thread hash([&broken](int64_t, char* buffer, std::size_t size) -> std::size_t {
    if (broken) throw EAppError("Impossibile leggere il file x: Input/output error");
    std::fill_n(buffer, size, 'a');
    return size;
  });
  hash.Reached(100);
  EXPECT_NE(ErrorOf([&] { hash.HexDigest(); }).find("Impossibile leggere"), std::string::npos);
  hash.Restart();
  broken = false;
  hash.Reached(1000000);
  EXPECT_EQ(hash.HexDigest(), kMillionA);

  TSha256Thread shorter([](int64_t, char*, std::size_t) -> std::size_t { return 0; });
  shorter.Reached(1);
  EXPECT_NE(ErrorOf([&] { shorter.HexDigest(); }).find("più corto"), std::string::npos);
}

// Going away with bytes not yet hashed neither waits for them nor leaves the thread.
TEST(Sha256Thread, DestroyedWithWorkLeft) {
  for (int i = 0; i < 20; ++i) {
    THashedFile file(1024);
    file.Write(std::string(64 * 1024, 'q'));
  }
}

}  // namespace
