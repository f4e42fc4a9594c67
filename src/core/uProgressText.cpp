/*
 * Builds a download's status line from timestamped byte counts. Add stores each sample as FLatest.
 * It also puts a sample into the circular FRing when it comes at least kStep after the last one
 * kept there. Old entries are then dropped, so At(0) ends up as the newest sample at or before the
 * window's start. BytesPerSecond divides the bytes between At(0) and FLatest by the time between
 * them, and SecondsLeft, Percent and Text build on that speed. TProgressThrottle separately limits
 * how often a caller redraws the line.
 */
#include "core/uProgressText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/uByteSize.h"

namespace {
const char* const kDash = " \xE2\x80\x94 ";  // " — "
}

// The default 5 s window with a kStep of 100 ms gives 50 + 3 = 53 slots. A negative window counts
// as 0, which leaves 3.
TTransferProgress::TTransferProgress(TTime window)
    : FWindow(window),
      // The samples inside the window, the one just before it, and one spare so a new
      // sample never has to wait for the oldest to go.
      FRing(static_cast<std::size_t>(std::max<int64_t>(window / kStep, 0)) + 3) {}

void TTransferProgress::DropOldest() {
  FFirst = (FFirst + 1) % FRing.size();
  --FCount;
}

void TTransferProgress::Add(TTime now, int64_t done, int64_t total) {
  FTotal = total;
  // Fewer bytes or an earlier time empties the ring, so the speed restarts from this sample
  // instead of averaging across a restart.
  if (FLatest && (done < FLatest->Done || now < FLatest->Time)) {
    FCount = 0;
    FLatest.reset();
  }
  FLatest = TSample{now, done};
  // Samples at 0, 40 and 120 ms keep 0 and 120 in the ring. The one at 40 only becomes FLatest.
  if (FCount == 0 || now - At(FCount - 1).Time >= kStep) {
    // When the ring is full, the write slot is the oldest's, so the oldest goes first.
    if (FCount == FRing.size()) DropOldest();
    FRing[(FFirst + FCount) % FRing.size()] = *FLatest;
    ++FCount;
  }
  // Keep the newest sample at or before the window's start, so the average spans the
  // whole window rather than just the samples inside it.
  while (FCount > 2 && At(1).Time <= now - FWindow) DropOldest();
}

std::optional<double> TTransferProgress::BytesPerSecond() const {
  if (FCount == 0 || !FLatest) return std::nullopt;
  const TSample& first = At(0);
  const TSample& last = *FLatest;
  // This also covers a single sample, where FLatest and At(0) are the same time.
  if (last.Time <= first.Time) return std::nullopt;
  const double seconds = static_cast<double>((last.Time - first.Time).count()) / 1000.0;
  return static_cast<double>(last.Done - first.Done) / seconds;
}

std::optional<int64_t> TTransferProgress::SecondsLeft() const {
  const std::optional<double> speed = BytesPerSecond();
  if (FTotal < 0 || !FLatest || !speed || *speed <= 0) return std::nullopt;
  const int64_t left = FTotal - FLatest->Done;
  // Bytes at or beyond the total give 0 rather than a negative count.
  if (left <= 0) return 0;
  return static_cast<int64_t>(std::ceil(static_cast<double>(left) / *speed));
}

std::optional<int> TTransferProgress::Percent() const {
  if (FTotal <= 0 || !FLatest) return std::nullopt;
  const int64_t done = std::min(FLatest->Done, FTotal);
  // Integer division rounds down, so 999 of 1000 bytes shows 99.
  return static_cast<int>(done * 100 / FTotal);
}

std::string TTransferProgress::Text() const {
  if (!FLatest) return {};
  const int64_t done = FLatest->Done;
  std::string text;
  if (const auto percent = Percent()) text = std::to_string(*percent) + "%" + kDash;
  text += FormatByteSize(done);
  if (FTotal >= 0) text += " di " + FormatByteSize(FTotal);
  if (const auto speed = BytesPerSecond())
    text += kDash + FormatByteSize(static_cast<int64_t>(std::llround(*speed))) + "/s";
  // Once every byte is there, the time left is not shown.
  if (const auto left = SecondsLeft(); left && done < FTotal)
    text += kDash + FormatDuration(*left) + " rimanenti";
  return text;
}

std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  // 65 gives "1 min 05 s" and 7380 gives "2 h 03 min". Seconds are dropped past an hour.
  if (seconds < 60)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(seconds));
  else if (seconds < 3600)
    std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  return text;
}

bool TProgressThrottle::Pass(std::chrono::milliseconds now, bool last) {
  constexpr std::chrono::milliseconds kInterval{250};
  // A refused call leaves FLastShown alone. With passes at 0 and 250 ms, a call at 200 returns
  // false and one at 260 returns false too.
  if (!last && FLastShown && now - *FLastShown < kInterval) return false;
  FLastShown = now;
  return true;
}
