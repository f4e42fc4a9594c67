#pragma once
// The line beside a download's progress bar, "45% — 1,2 GB di 2,7 GB — 23,4 MB/s —
// 1 min 05 s rimanenti", from samples with the times given (no clock of its own).

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

class TTransferProgress {
 public:
  using TTime = std::chrono::milliseconds;  // from any fixed origin (a steady clock's)

  // Speed is averaged over the samples of the last `window`.
  explicit TTransferProgress(TTime window = std::chrono::seconds(5));

  // A sample: bytes of the file present at `now` (a resumed part included) of `total`
  // (-1 when unknown). Fewer bytes than before (a restart from zero) forgets the speed.
  void Add(TTime now, int64_t done, int64_t total);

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
    TTime Time;
    int64_t Done;
  };
  TTime FWindow;
  std::deque<TSample> FSamples;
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
