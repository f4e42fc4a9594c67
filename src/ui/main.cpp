#include <QApplication>
#include <QScreen>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/uSignals.h"
#include "platform/uUiQueue.h"
#include "ui/uDialogs.h"
#include "ui/uDownload.h"
#include "ui/uMain.h"
#include "ui/uQtBridge.h"

int main(int argc, char* argv[]) {
  IgnoreFileSizeSignal();
  QApplication app(argc, argv);
  QApplication::setApplicationName(kAppTitle);
  InstallUiQueueOnQt();
  int result;
  {
    TfrmMain frmMain;
    // Centred on the screen it opens on.
    if (const QScreen* screen = frmMain.screen())
      frmMain.move(screen->availableGeometry().center() - frmMain.rect().center());
    frmMain.show();
    result = app.exec();
  }
  // Probes still in flight may post after this; nothing may wake the finished loop.
  SetUiWaker(nullptr);
  // A download cancelled just before quitting stops at its next chunk: give it a moment to
  // delete its partial file rather than cutting it off mid-write.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ActiveDownloadWorkers() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A worker still inside a transfer (a cancelled search stops at its next check) must not meet the
  // libraries' static clean-up: leave without it. The settings are already saved.
  if (ActiveDownloadWorkers() > 0) std::quick_exit(result);
  return result;
}
