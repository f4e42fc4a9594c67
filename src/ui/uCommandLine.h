#pragma once
// The program's command line, read before any window system is touched, so that
// --version and --help work without a display.

#include <QString>
#include <QStringList>

enum class TCommandAction { Run, Version, Help, Error };

struct TCommandLine {
  TCommandAction Action = TCommandAction::Run;
  // What to print: the version or help text on standard output, the error on standard error.
  QString Output;
  // The process exit code for every action but Run.
  int ExitCode = 0;
};

// `arguments` as main received them, the program name first. Qt's own options
// (-platform, -style...) are let through for QApplication.
TCommandLine ParseCommandLine(const QStringList& arguments);

// "Tovimere <version>" followed by the Qt, HTTP and archive library versions, one a line.
QString VersionText();
