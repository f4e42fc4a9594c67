#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/uByteSize.h"
#include "core/uFreeSpace.h"
#include "core/uProgressText.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMB = 1024 * 1024;
constexpr int64_t kGB = 1024 * kMB;

TEST(ByteSize, UnitsAndSeparator) {
  TSeparatorScope comma(',');
  struct TCase {
    int64_t Bytes;
    int Decimals;
    std::string Text;
  };
  const TCase cases[] = {
      {0, 1, "0 KB"},
      {-5, 1, "0 KB"},
      {1536, 1, "2 KB"},
      {kMB - 1, 1, "1024 KB"},
      {kMB, 1, "1,0 MB"},
      {734003200, 1, "700,0 MB"},
      {kGB + kGB / 5, 1, "1,2 GB"},
      {4683072000, 2, "4,36 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.Bytes, c.Decimals), c.Text) << c.Bytes;
  TSeparatorScope point('.');
  EXPECT_EQ(FormatByteSize(kGB + kGB / 5), "1.2 GB");
}

TEST(ProgressText, FullLineOnceSpeedIsKnown) {
  TSeparatorScope comma(',');
  const int64_t total = 2900000000;  // 2,7 GB
  TTransferProgress progress;
  EXPECT_EQ(progress.Text(), "");
  progress.Add(10000ms, 1240000000, total);
  // No speed yet: sizes only.
  EXPECT_EQ(progress.Text(), "42% \xE2\x80\x94 1,2 GB di 2,7 GB");
  // 24,5 MB/s for 2 s.
  const int64_t perSecond = 24536678;
  progress.Add(11000ms, 1240000000 + perSecond, total);
  progress.Add(12000ms, 1240000000 + 2 * perSecond, total);
  EXPECT_EQ(progress.Percent(), 44);
  ASSERT_TRUE(progress.BytesPerSecond().has_value());
  EXPECT_NEAR(*progress.BytesPerSecond(), static_cast<double>(perSecond), 1.0);
  // (2900000000 - 1289073356) / 24536678 = 65,65... -> 66 s.
  EXPECT_EQ(progress.SecondsLeft(), 66);
  EXPECT_EQ(progress.Text(),
            "44% \xE2\x80\x94 1,2 GB di 2,7 GB \xE2\x80\x94 23,4 MB/s \xE2\x80\x94 "
            "1 min 06 s rimanenti");
}

TEST(ProgressText, SpeedIsTheAverageOfTheLastWindow) {
  TTransferProgress progress(5s);
  // 10 MB/s for 10 s, then 2 MB/s: after 5 s more only the slow stretch counts.
  int64_t done = 0;
  for (int s = 0; s <= 10; ++s) progress.Add(std::chrono::seconds(s), done += 10 * kMB, -1);
  EXPECT_NEAR(*progress.BytesPerSecond(), 10.0 * kMB, 1.0);
  for (int s = 11; s <= 15; ++s) progress.Add(std::chrono::seconds(s), done += 2 * kMB, -1);
  EXPECT_NEAR(*progress.BytesPerSecond(), 2.0 * kMB, 1.0);
  // Samples further apart than the window still give a speed.
  progress.Add(30s, done + 30 * kMB, -1);
  EXPECT_NEAR(*progress.BytesPerSecond(), 2.0 * kMB, 1.0);
  // Without a total: no percentage, no time left.
  EXPECT_EQ(progress.Percent(), std::nullopt);
  EXPECT_EQ(progress.SecondsLeft(), std::nullopt);
  EXPECT_EQ(progress.Text().find("di"), std::string::npos);
}

// A fast transfer reports every 16 KiB: hundreds of thousands of samples in the window.
// The speed stays the average of the last window while the samples kept stay few.
TEST(ProgressText, ManySamplesKeepTheSpeedAndFewOfThem) {
  TTransferProgress progress(5s);
  constexpr int64_t kPiece = 16 * 1024;
  std::size_t mostKept = 0;
  int64_t done = 0;
  int64_t micros = 0;
  // 16 KiB every 50 µs (about 330 MB/s) for 20 s, then every 200 µs for 10 s.
  const auto feed = [&](int64_t step, int64_t until) {
    for (; micros < until; micros += step) {
      progress.Add(std::chrono::milliseconds(micros / 1000), done += kPiece, -1);
      mostKept = std::max(mostKept, progress.Kept());
    }
  };
  feed(50, 20'000'000);
  ASSERT_TRUE(progress.BytesPerSecond().has_value());
  EXPECT_NEAR(*progress.BytesPerSecond(), kPiece * 20000.0, kPiece * 20000.0 * 1e-3);
  feed(200, 30'000'000);
  ASSERT_TRUE(progress.BytesPerSecond().has_value());
  EXPECT_NEAR(*progress.BytesPerSecond(), kPiece * 5000.0, kPiece * 5000.0 * 1e-3);
  // 450,000 samples went in; one per 100 ms of the window is kept, and the one before it.
  EXPECT_LE(mostKept, 5s / TTransferProgress::kStep + 2);
}

TEST(ProgressText, RestartAndStallAndEnd) {
  TTransferProgress progress;
  progress.Add(0ms, 50 * kMB, 100 * kMB);
  progress.Add(1000ms, 60 * kMB, 100 * kMB);
  // Restarted from zero (the server ignored the range): no speed from the drop.
  progress.Add(2000ms, 1 * kMB, 100 * kMB);
  EXPECT_EQ(progress.BytesPerSecond(), std::nullopt);
  EXPECT_EQ(progress.Percent(), 1);
  // Stalled: speed 0, no time left claimed.
  progress.Add(3000ms, 1 * kMB, 100 * kMB);
  EXPECT_EQ(progress.BytesPerSecond(), 0.0);
  EXPECT_EQ(progress.SecondsLeft(), std::nullopt);
  EXPECT_EQ(progress.Text().find("rimanenti"), std::string::npos);
  // Done: 100%, nothing left to wait for.
  progress.Add(4000ms, 100 * kMB, 100 * kMB);
  EXPECT_EQ(progress.Percent(), 100);
  EXPECT_EQ(progress.SecondsLeft(), 0);
  EXPECT_EQ(progress.Text().find("rimanenti"), std::string::npos);
  // One byte short is not 100%.
  TTransferProgress almost;
  almost.Add(0ms, 100 * kMB - 1, 100 * kMB);
  EXPECT_EQ(almost.Percent(), 99);
}

TEST(ProgressText, Durations) {
  struct TCase {
    int64_t Seconds;
    std::string Text;
  };
  const TCase cases[] = {{0, "0 s"},           {45, "45 s"},         {59, "59 s"},
                         {60, "1 min 00 s"},   {65, "1 min 05 s"},   {3599, "59 min 59 s"},
                         {3600, "1 h 00 min"}, {7385, "2 h 03 min"}, {-3, "0 s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.Seconds), c.Text) << c.Seconds;
}

TEST(ProgressText, ThrottleLetsFourUpdatesASecondThrough) {
  TProgressThrottle throttle;
  struct TStep {
    int64_t Ms;
    bool Last;
    bool Passes;
  };
  const TStep steps[] = {
      {1000, false, true},  // the first
      {1100, false, false}, {1249, false, false}, {1250, false, true}, {1260, false, false},
      {1499, false, false}, {1500, false, true},  {1510, true, true},  // the final one always
      {1600, false, false},
  };
  for (const auto& s : steps)
    EXPECT_EQ(throttle.Pass(std::chrono::milliseconds(s.Ms), s.Last), s.Passes) << s.Ms;
}

TEST(FreeSpace, ShortageMessageNamesBothSizes) {
  TSeparatorScope comma(',');
  EXPECT_EQ(FreeSpaceShortage(100, 100), std::nullopt);
  EXPECT_EQ(FreeSpaceShortage(0, 0), std::nullopt);
  EXPECT_EQ(FreeSpaceShortage(4683072000, 1288490189),
            "Spazio su disco insufficiente: servono 4,36 GB, disponibili 1,20 GB.");
  EXPECT_EQ(FreeSpaceShortage(2 * kMB, kMB / 2),
            "Spazio su disco insufficiente: servono 2,00 MB, disponibili 512 KB.");
  EXPECT_EQ(EngineSpaceNeeded(30 * kMB, 10 * kMB), 100 * kMB);
}

}  // namespace
