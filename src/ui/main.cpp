#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "platform/uUiQueue.h"
#include "platform/uWorkers.h"
#include "ui/uCommandLine.h"
#include "ui/uDialogs.h"
#include "ui/uMain.h"
#include "ui/uQtBridge.h"
#include "ui/uSingleInstance.h"
#include "ui/uTranslations.h"

namespace {

void LogLine(const QString& text) {
  std::fprintf(stderr, "tovimere: %s\n", text.toLocal8Bit().constData());
  std::fflush(stderr);
}

void BringToFront(QWidget& window) {
  window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

int main(int argc, char* argv[]) {
  // Before QApplication, which needs a display: --version and --help must not.
  {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const TCommandLine command = ParseCommandLine(arguments);
    if (command.Action != TCommandAction::Run) {
      std::fputs(command.Output.toLocal8Bit().constData(),
                 command.Action == TCommandAction::Error ? stderr : stdout);
      return command.ExitCode;
    }
  }

  IgnoreFileSizeSignal();

  QApplication app(argc, argv);
  QApplication::setApplicationName(kAppTitle);
  // Italian whatever the desktop's language: the program's own texts are Italian only.
  if (!UseProgramLanguage(app))
    LogLine(
        QStringLiteral("traduzione italiana di Qt non trovata (pacchetto qt6-translations-l10n): "
                       "pulsanti e finestre standard di Qt restano in inglese."));

  // Chosen once: every part of the program works in these folders until it ends.
  const TDataFolders folders = ChooseDataFolders(AppDir());
  TSingleInstance instance(Q(folders.ConfigFolder));
  if (!instance.Claim()) {
    LogLine(
        QStringLiteral("Tovimere è già in esecuzione con queste impostazioni: "
                       "la sua finestra è stata portata in primo piano."));
    return 0;
  }

  // Logged once this start is the running instance, so the line also says so.
  if (folders.Portable)
    LogLine(QStringLiteral("modalità portatile: impostazioni, motori e modelli in %1")
                .arg(Q(folders.ConfigFolder)));
  else
    LogLine(QStringLiteral("la cartella del programma non è scrivibile: impostazioni in %1, "
                           "motori e modelli in %2")
                .arg(Q(folders.ConfigFolder), Q(folders.DataFolder)));

  InstallUiQueueOnQt();
  int result;
  {
    TfrmMain frmMain(folders);
    QObject::connect(&instance, &TSingleInstance::activationRequested, &frmMain, [&frmMain] {
      BringToFront(frmMain);
      LogLine(QStringLiteral("un secondo avvio ha portato la finestra in primo piano."));
    });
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
