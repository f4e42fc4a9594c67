/*
 * Posts progress to a QProgressBar from worker threads through QueueIfAlive on the guard. The
 * throttled callback posts only when the whole percentage changes, or once when the total becomes
 * unknown.
 */
#include "ui/uProgressBar.h"

#include <QProgressBar>
#include <cstdint>
#include <memory>

void SetBarNormal(QProgressBar* bar) {
  // Only the marquee's 0..0 range is reset; any other range stays.
  if (bar->maximum() == 0 && bar->minimum() == 0) bar->setRange(0, 100);
}

void SetBarMarquee(QProgressBar* bar) { bar->setRange(0, 0); }

void QueueProgress(const TAsyncGuardPtr& guard, QProgressBar* bar, int pct) {
  QueueIfAlive(guard, [bar, pct] {
    SetBarNormal(bar);
    bar->setValue(pct);
  });
}

TProgressProc MakeThrottledProgress(const TAsyncGuardPtr& guard, QProgressBar* bar) {
  // Shared, so copies of the callable made by the downloader keep one count.
  auto lastPct = std::make_shared<int32_t>(-1);
  return [guard, bar, lastPct](int64_t received, int64_t total) {
    if (total > 0) {
      // 512 of 2048 bytes gives 25; later calls also giving 25 post nothing, and -2 marks the
      // marquee as already posted.
      const auto pct = static_cast<int32_t>(received * 100 / total);
      if (pct == *lastPct) return;
      *lastPct = pct;
      QueueProgress(guard, bar, pct);
    } else if (*lastPct != -2) {
      *lastPct = -2;
      QueueIfAlive(guard, [bar] { SetBarMarquee(bar); });
    }
  };
}
