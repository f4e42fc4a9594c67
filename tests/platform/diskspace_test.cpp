#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <string>

#include "platform/uDiskSpace.h"
#include "support/TestSupport.h"

namespace {

int64_t Statvfs(const std::string& path) {
  struct statvfs info {};
  EXPECT_EQ(::statvfs(path.c_str(), &info), 0);
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

TEST(DiskSpace, PathsNotYetThereAskTheirNearestFolder) {
  TTempDir dir;
  WriteFile(dir / "file.txt", "x");
  const int64_t expected = Statvfs(dir.Path());
  // Others write to the same disk meanwhile: the figures agree within a margin.
  constexpr int64_t kMargin = 256LL * 1024 * 1024;
  const std::string paths[] = {
      dir.Path(),       dir / "model.gguf",     dir / "a/b/c/model.gguf.part",
      dir / "file.txt", dir / "file.txt/below", dir / "a//b/"};
  for (const auto& path : paths) {
    const auto available = AvailableBytes(path);
    ASSERT_TRUE(available.has_value()) << path;
    EXPECT_GT(*available, 0) << path;
    EXPECT_LE(std::llabs(*available - expected), kMargin) << path;
  }
  EXPECT_TRUE(AvailableBytes("no-such-folder/model.gguf").has_value());  // relative: from "."
}

TEST(DiskSpace, SeparateFileSystemsAreToldApart) {
  // /dev/shm is a tmpfs of its own on Linux; skip where it is not.
  struct statvfs shm {};
  if (::statvfs("/dev/shm", &shm) != 0) GTEST_SKIP() << "no /dev/shm";
  const auto available = AvailableBytes("/dev/shm/missing/model.gguf");
  ASSERT_TRUE(available.has_value());
  EXPECT_LE(std::llabs(*available - Statvfs("/dev/shm")), 256LL * 1024 * 1024);
}

}  // namespace
