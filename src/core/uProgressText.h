#pragma once
// The line beside a download's progress bar, "45% — 1,2 GB di 2,7 GB — 23,4 MB/s —
// 1 min 05 s rimanenti", from samples with the times given (no clock of its own).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TTransferProgress {
 public:
  using TTime = std::chrono::milliseconds;  // from any fixed origin (a steady clock's)

  // Speed is averaged over the last `window`. A fast transfer reports every few
  // kilobytes; one sample per kStep is kept for the speed, so the store stays at
  // window / kStep + 2 samples whatever the rate.
  static constexpr TTime kStep{100};
  explicit TTransferProgress(TTime window = std::chrono::seconds(5));

  // A sample: bytes of the file present at `now` (a resumed part included) of `total`
  // (-1 when unknown). Fewer bytes than before (a restart from zero) forgets the speed.
  void Add(TTime now, int64_t done, int64_t total);
  // Samples kept for the speed.
  std::size_t Kept() const { return FCount; }

  // Bytes per second over the window; nullopt until two samples span some time.
  std::optional<double> BytesPerSecond() const;
  // Whole seconds left at that speed, rounded up; nullopt without a total or a speed.
  std::optional<int64_t> SecondsLeft() const;
  // Percentage done, rounded down (100 only when everything is there); nullopt
  // without a total.
  std::optional<int> Percent() const;

  // The whole line; the parts not known yet are left out ("1,2 GB" alone at first).
  std::string Text() const;

 private:
  struct TSample {
    TTime Time{};
    int64_t Done = 0;
  };
  // The i-th kept sample, oldest first.
  const TSample& At(std::size_t i) const { return FRing[(FFirst + i) % FRing.size()]; }
  void DropOldest();

  TTime FWindow;
  // Kept samples at least kStep apart, oldest first from FFirst; the newest sample
  // apart, as it moves the speed and the line whenever it comes.
  std::vector<TSample> FRing;
  std::size_t FFirst = 0;
  std::size_t FCount = 0;
  std::optional<TSample> FLatest;
  int64_t FTotal = -1;
};

// "45 s", "1 min 05 s", "2 h 03 min".
std::string FormatDuration(int64_t seconds);

// Lets through at most 4 updates a second: the first, then one at least 250 ms after
// the last one let through. A final update (`last`) always passes.
class TProgressThrottle {
 public:
  bool Pass(std::chrono::milliseconds now, bool last = false);

 private:
  std::optional<std::chrono::milliseconds> FLastShown;
};
