#include <QApplication>
#include <QScreen>
#include <chrono>
#include <cstdlib>

#include "core/uWorkers.h"
#include "platform/uUiQueue.h"
#include "ui/uDialogs.h"
#include "ui/uMain.h"
#include "ui/uQtBridge.h"

int main(int argc, char* argv[]) {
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
  // Every worker ends here the same way. A download cancelled just before quitting stops at
  // its next chunk: give it a moment to delete its partial file rather than cutting it off
  // mid-write. A worker still inside a transfer after that (a search cannot be cancelled)
  // must not meet the libraries' static clean-up: leave without it. The settings are
  // already saved.
  if (!WaitForWorkers(std::chrono::seconds(5))) std::quick_exit(result);
  return result;
}
