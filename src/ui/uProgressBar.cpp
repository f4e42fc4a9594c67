#include "ui/uProgressBar.h"

#include <QProgressBar>
#include <cstdint>
#include <memory>

void SetBarNormal(QProgressBar* ABar) {
  if (ABar->maximum() == 0 && ABar->minimum() == 0) ABar->setRange(0, 100);
}

void SetBarMarquee(QProgressBar* ABar) { ABar->setRange(0, 0); }

void QueueProgress(const TAsyncGuardPtr& AGuard, QProgressBar* ABar, int APct) {
  QueueIfAlive(AGuard, [ABar, APct] {
    SetBarNormal(ABar);
    ABar->setValue(APct);
  });
}

TProgressProc MakeThrottledProgress(const TAsyncGuardPtr& AGuard, QProgressBar* ABar) {
  // Shared, so copies of the callable made by the downloader keep one count.
  auto lastPct = std::make_shared<int32_t>(-1);
  return [AGuard, ABar, lastPct](int64_t received, int64_t total) {
    if (total > 0) {
      const auto pct = static_cast<int32_t>(received * 100 / total);
      if (pct == *lastPct) return;
      *lastPct = pct;
      QueueProgress(AGuard, ABar, pct);
    } else if (*lastPct != -2) {
      *lastPct = -2;
      QueueIfAlive(AGuard, [ABar] { SetBarMarquee(ABar); });
    }
  };
}
