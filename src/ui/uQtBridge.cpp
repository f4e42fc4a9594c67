#include "ui/uQtBridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <atomic>

#include "platform/uUiQueue.h"
#include "ui/uDialogs.h"

void InstallUiQueueOnQt() {
  BindUiThreadToCurrent();
  // One pending drain at a time: a chatty server posts a line per hand-off, and each
  // drain empties the whole queue anyway.
  static std::atomic<bool> drainScheduled{false};
  SetUiWaker([] {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || drainScheduled.exchange(true)) return;
    QMetaObject::invokeMethod(
        app,
        [] {
          drainScheduled = false;
          RunPendingUi();
        },
        Qt::QueuedConnection);
  });
  SetUiErrorReporter(
      [](const std::string& message) { ShowError(nullptr, QString::fromStdString(message)); });
}
