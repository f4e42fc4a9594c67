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
#include "remote/uModelDownload.h"
#include "ui/uControls.h"
#include "ui/uProgressBar.h"
#include "ui/uQtBridge.h"

// What the worker's callbacks and the widget share for one download.
struct TDownloadProgress::TState {
  std::atomic<bool> Stopped{false};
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
                                     const char* stopName, TStopKind kind)
    : QWidget(parent), FKind(kind) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  FBar = NewBar(this, barName);
  FStop = NewButton(this, stopName, kind == TStopKind::Pause ? "&Pausa" : "A&nnulla");
  FStop->setEnabled(false);
  AddRow(column, {FBar, FStop}, FBar);
  // Never widens the window: a narrow one shows the start of the line.
  column->addWidget(FText = new TElidedLabel(this, textName, QString(), Qt::ElideRight));
  connect(FStop, &QPushButton::clicked, this, &TDownloadProgress::StopClick);
}

TWorkCallbacks TDownloadProgress::Start(const TAsyncGuardPtr& guard, TWorkCallbacks base) {
  auto state = std::make_shared<TState>();
  FState = state;
  FBar->setRange(0, 100);
  FBar->setValue(0);
  FText->clear();
  FStop->setEnabled(true);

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
  TCancelTest stopped = [state, windowCancelled = callbacks.IsCancelled] {
    return state->Stopped.load() || (windowCancelled && windowCancelled());
  };
  if (FKind == TStopKind::Cancel) {
    callbacks.IsCancelled = std::move(stopped);
    return callbacks;
  }
  // Closing the window pauses too: nothing is thrown away that was not asked for.
  callbacks.IsCancelled = nullptr;
  return PausableCallbacks(std::move(callbacks), std::move(stopped));
}

void TDownloadProgress::Finish(bool succeeded) {
  FState.reset();
  FStop->setEnabled(false);
  if (!succeeded) Clear();
}

void TDownloadProgress::Clear() {
  if (FState) return;
  SetBarNormal(FBar);
  FBar->setValue(0);
  FText->clear();
}

void TDownloadProgress::StopClick() {
  if (!FState) return;
  FState->Stopped = true;
  // One press is enough; the end of the download says it stopped.
  FStop->setEnabled(false);
}
