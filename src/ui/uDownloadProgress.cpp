#include "ui/uDownloadProgress.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "core/uProgressText.h"
#include "ui/uControls.h"
#include "ui/uQtBridge.h"

// What the worker's callbacks and the widget share for one download.
struct TDownloadProgress::TState {
  std::atomic<bool> Cancelled{false};
  std::mutex Mutex;
  TTransferProgress Progress;
  TProgressThrottle Throttle;
};

namespace {

std::chrono::milliseconds SteadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

TDownloadProgress::TDownloadProgress(QWidget* parent, const char* barName, const char* textName,
                                     const char* cancelName)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  FBar = NewBar(this, barName);
  FCancel = NewButton(this, cancelName, "Annulla");
  FCancel->setEnabled(false);
  AddRow(column, {FBar, FCancel}, FBar);
  // Never widens the window: a narrow one shows the start of the line.
  column->addWidget(FText = new TElidedLabel(this, textName, QString(), Qt::ElideRight));
  connect(FCancel, &QPushButton::clicked, this, &TDownloadProgress::CancelClick);
}

TWorkCallbacks TDownloadProgress::Start(const TAsyncGuardPtr& guard, TWorkCallbacks base) {
  auto state = std::make_shared<TState>();
  FState = state;
  FBar->setRange(0, 100);
  FBar->setValue(0);
  FText->clear();
  FCancel->setEnabled(true);

  TWorkCallbacks callbacks = std::move(base);
  callbacks.Progress = [this, guard, state, barProgress = std::move(callbacks.Progress)](
                           int64_t received, int64_t total) {
    if (barProgress) barProgress(received, total);
    std::string text;
    {
      const std::lock_guard lock(state->Mutex);
      const auto now = SteadyNow();
      state->Progress.Add(now, received, total);
      if (!state->Throttle.Pass(now, total > 0 && received >= total)) return;
      text = state->Progress.Text();
    }
    // Lines of a download that has ended meanwhile are dropped.
    QueueIfAlive(guard, [this, state, line = Q(text)] {
      if (FState == state) FText->setText(line);
    });
  };
  callbacks.IsCancelled = [state, windowCancelled = std::move(callbacks.IsCancelled)] {
    return state->Cancelled.load() || (windowCancelled && windowCancelled());
  };
  return callbacks;
}

void TDownloadProgress::Finish(bool succeeded) {
  FState.reset();
  FCancel->setEnabled(false);
  if (!succeeded) FText->clear();
}

void TDownloadProgress::CancelClick() {
  if (!FState) return;
  FState->Cancelled = true;
  // One press is enough; the end of the download says it was cancelled.
  FCancel->setEnabled(false);
}
