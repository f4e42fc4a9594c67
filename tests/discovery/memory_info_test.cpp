/*
 * Checks that ReadMemoryInfo turns a meminfo-style file of "Key: value kB" lines into total and
 * available bytes, and that DetectHardware carries those figures into its result in megabytes. The
 * table test writes each case to one temporary file and rereads it. Other tests cover failing
 * input, the running machine, and detection options that point every other probe at absent paths.
 */
#include <gtest/gtest.h>

#include <string>

#include "discovery/uHardwareDetect.h"
#include "discovery/uMemoryInfo.h"
#include "support/TestSupport.h"

namespace {

constexpr int64_t kKiB = 1024;

TEST(MemoryInfo, ReadsTotalAndAvailable) {
  struct TCase {
    const char* What;
    std::string Content;
    int64_t Total;
    int64_t Available;
  };
  // In the old-kernel case, available is derived as MemFree + Buffers + Cached: 1000000 + 200000 +
  // 3000000 = 4200000 kB. In the last case, 20 kB of available is clamped to the 10 kB total.
  const TCase cases[] = {
      {"a current kernel",
       "MemTotal:       16314396 kB\nMemFree:          812344 kB\nMemAvailable:    9876540 kB\n"
       "Buffers:          123456 kB\nCached:          7000000 kB\nHugePages_Total:       0\n",
       16314396 * kKiB, 9876540 * kKiB},
      {"no MemAvailable (old kernel)",
       "MemTotal: 8000000 kB\nMemFree: 1000000 kB\nBuffers: 200000 kB\nCached: 3000000 kB\n",
       8000000 * kKiB, 4200000 * kKiB},
      {"order and junk lines do not matter",
       "junk\nMemAvailable: 1 kB\n\nweird: x kB\nMemTotal: 2 kB\n", 2 * kKiB, 1 * kKiB},
      {"available never above total", "MemTotal: 10 kB\nMemAvailable: 20 kB\n", 10 * kKiB,
       10 * kKiB},
  };
  TTempDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteFile(dir / "meminfo", c.Content);
    const std::optional<TMemoryInfo> info = ReadMemoryInfo(dir / "meminfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->TotalBytes, c.Total);
    EXPECT_EQ(info->AvailableBytes, c.Available);
  }
}

// A missing file, a file without MemTotal, a figure too large for int64, and one that fits in kB
// but not once multiplied by 1024 each give no result.
TEST(MemoryInfo, NothingWithoutATotal) {
  TTempDir dir;
  EXPECT_FALSE(ReadMemoryInfo(dir / "missing"));
  WriteFile(dir / "meminfo", "MemFree: 1000 kB\n");
  EXPECT_FALSE(ReadMemoryInfo(dir / "meminfo"));
  WriteFile(dir / "meminfo", "MemTotal: 99999999999999999999999 kB\n");
  EXPECT_FALSE(ReadMemoryInfo(dir / "meminfo"));
  WriteFile(dir / "meminfo", "MemTotal: 9223372036854775 kB\n");  // bytes would overflow
  EXPECT_FALSE(ReadMemoryInfo(dir / "meminfo"));
}

TEST(MemoryInfo, ThisMachine) {
  const std::optional<TMemoryInfo> info = ReadMemoryInfo();
  ASSERT_TRUE(info);
  EXPECT_GT(info->TotalBytes, 0);
  EXPECT_GT(info->AvailableBytes, 0);
  EXPECT_LE(info->AvailableBytes, info->TotalBytes);
}

TEST(MemoryInfo, PartOfTheHardwareDetection) {
  TTempDir dir;
  THardwareDetectOptions options;  // nothing else to find
  options.SysfsRoot = dir / "sys";
  options.NvidiaSmi = dir / "no-nvidia-smi";
  options.VulkanLoaders = {dir / "no-libvulkan.so.1"};
  options.VulkanDriverFolders = std::vector<std::string>{};
  options.MeminfoFile = dir / "meminfo";
  WriteFile(options.MeminfoFile, "MemTotal: 16777216 kB\nMemAvailable: 5242880 kB\n");
  THardwareInfo info = DetectHardware(options);
  // 16777216 kB / 1024 = 16384 MB, and 5242880 kB / 1024 = 5120 MB.
  EXPECT_EQ(info.RamTotalMB, 16384);
  EXPECT_EQ(info.RamAvailableMB, 5120);

  // An unreadable meminfo leaves both figures at zero while detection still returns a result.
  options.MeminfoFile = dir / "missing";
  info = DetectHardware(options);
  EXPECT_EQ(info.RamTotalMB, 0);
  EXPECT_EQ(info.RamAvailableMB, 0);
}

}  // namespace
