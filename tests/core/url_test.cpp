/*
 * Checks the percent-encoding of one path segment and the path HfResolvePath builds from owner,
 * name, revision and file. Letters, digits and - . _ ~ pass; every other byte, each byte of a
 * UTF-8 character included, becomes %XX in upper-case hex. A segment that is exactly . or .. is
 * encoded whole, while ...x is kept. The file is split at '/' and encoded segment by segment,
 * whereas the revision is encoded whole, so refs/pr/1 becomes refs%2Fpr%2F1.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/uUrl.h"

namespace {

TEST(Url, SegmentsKeepOnlyUnreservedCharacters) {
  struct TCase {
    std::string Segment;
    std::string Encoded;
  };
  const TCase cases[] = {
      {"Example-7B.Q4_K_M~1.gguf", "Example-7B.Q4_K_M~1.gguf"},
      {"a b.gguf", "a%20b.gguf"},
      {"a#b-Q4_0.gguf", "a%23b-Q4_0.gguf"},
      {"100%.gguf", "100%25.gguf"},
      {"what?.gguf", "what%3F.gguf"},
      {"a+b.gguf", "a%2Bb.gguf"},
      {"caf\xC3\xA9.gguf", "caf%C3%A9.gguf"},  // é, byte by byte in upper-case hex
      {"a/b", "a%2Fb"},
      {"a;b=c&d@e:f", "a%3Bb%3Dc%26d%40e%3Af"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...x", "...x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncodeSegment(c.Segment), c.Encoded) << c.Segment;
}

TEST(Url, ResolvePaths) {
  struct TCase {
    std::string Owner, Name, Revision, File;
    std::string Path;
  };
  const TCase cases[] = {
      {"acme", "Example-7B-GGUF", "main", "example-7b.Q4_K_M.gguf",
       "/acme/Example-7B-GGUF/resolve/main/example-7b.Q4_K_M.gguf"},
      {"acme", "r", "main", "Q4_K_M/sub dir/x#1.gguf",
       "/acme/r/resolve/main/Q4_K_M/sub%20dir/x%231.gguf"},
      {"acme", "r", "refs/pr/1", "a?b+c%.gguf", "/acme/r/resolve/refs%2Fpr%2F1/a%3Fb%2Bc%25.gguf"},
      {"\xC3\xA0"
       "cme",
       "r r", "main", "\xE6\xA8\xA1\xE5\x9E\x8B.gguf",
       "/%C3%A0cme/r%20r/resolve/main/%E6%A8%A1%E5%9E%8B.gguf"},
      // A name from the hub cannot climb out of the repository.
      {"acme", "r", "main", "../../other/x.gguf",
       "/acme/r/resolve/main/%2E%2E/%2E%2E/other/x.gguf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HfResolvePath(c.Owner, c.Name, c.Revision, c.File), c.Path) << c.File;
}

}  // namespace
