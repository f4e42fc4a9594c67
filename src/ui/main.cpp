#include <QApplication>

#include "platform/uUiQueue.h"
#include "ui/uDialogs.h"
#include "ui/uMain.h"
#include "ui/uQtBridge.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(kAppTitle);
  QApplication::setApplicationDisplayName(kAppTitle);
  InstallUiQueueOnQt();
  int result;
  {
    TfrmMain frmMain;
    frmMain.show();
    result = app.exec();
  }
  // Probes still in flight may post after this; nothing may wake the finished loop.
  SetUiWaker(nullptr);
  return result;
}
