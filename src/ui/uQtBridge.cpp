#include "ui/uQtBridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <atomic>
#include <chrono>

#include "platform/uUiQueue.h"
#include "ui/uDialogs.h"

namespace {

// A turn of the queue on the Qt event loop: at most this long, then input and painting
// get their turn before the next one.
constexpr std::chrono::milliseconds kDrainBudget{8};

// One pending drain at a time: a chatty server posts an entry per read, and each drain
// takes as many as its budget allows.
std::atomic<bool> drainScheduled{false};

void ScheduleDrain() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || drainScheduled.exchange(true)) return;
  QMetaObject::invokeMethod(
      app,
      [] {
        drainScheduled = false;
        // Work left over goes behind the events that came meanwhile.
        if (RunPendingUiFor(kDrainBudget)) ScheduleDrain();
      },
      Qt::QueuedConnection);
}

}  // namespace

void InstallUiQueueOnQt() {
  BindUiThreadToCurrent();
  SetUiWaker([] { ScheduleDrain(); });
  SetUiErrorReporter(
      [](const std::string& message) { ShowError(nullptr, QString::fromStdString(message)); });
}
