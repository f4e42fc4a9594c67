/*
 * Turns the arguments into a TCommandLine before any QApplication exists: run, print help, print
 * the version, or print an error with exit code 2. Qt's own options are registered, with or
 * without a value, only so the parser accepts them; QApplication reads them itself later. Help
 * wins over version when both are given, and an unknown option or any positional argument is an
 * error.
 */
#include "ui/uCommandLine.h"

#include <QCommandLineParser>
#include <QtGlobal>

#include "remote/uArchive.h"
#include "remote/uHttpClient.h"
#include "ui/uQtBridge.h"

#ifndef TOVIMERE_VERSION
// The version printed when the build defines none.
#define TOVIMERE_VERSION "0"
#endif

namespace {

// Options QGuiApplication and QApplication read themselves: the first list takes a value.
const char* const kQtValueOptions[] = {"platform",
                                       "platformpluginpath",
                                       "platformtheme",
                                       "plugin",
                                       "qwindowgeometry",
                                       "geometry",
                                       "qwindowtitle",
                                       "title",
                                       "qwindowicon",
                                       "icon",
                                       "session",
                                       "style",
                                       "stylesheet",
                                       "display",
                                       "name",
                                       "qmljsdebugger"};
// These take no value: "-reverse" alone is complete.
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// %1 is the program's name as invoked.
QString HelpText(const QString& program) {
  return QStringLiteral(
             "Uso: %1 [opzioni]\n"
             "\n"
             "Tovimere avvia il server di llama.cpp senza riga di comando: rileva l'hardware,\n"
             "installa il motore adatto, cerca e scarica i modelli GGUF.\n"
             "\n"
             "Opzioni:\n"
             "  -h, --help       mostra questo aiuto ed esce\n"
             "  -v, --version    mostra la versione del programma e delle librerie ed esce\n"
             "\n"
             "Sono accettate anche le opzioni di Qt, per esempio -platform e -style.\n")
      .arg(program);
}

}  // namespace

QString VersionText() {
  // One line each: the program, Qt's run-time version, the HTTP library, the archive library.
  return QStringLiteral("Tovimere %1\nQt %2\n%3\n%4\n")
      .arg(QStringLiteral(TOVIMERE_VERSION), QString::fromLatin1(qVersion()),
           Q(HttpLibraryVersion()), Q(ArchiveLibraryVersion()));
}

TCommandLine ParseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  // Qt's options are single-dash words ("-platform"): read them as long options.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help(QStringList{"h", "help", "?"});
  const QCommandLineOption version(QStringList{"v", "version"});
  parser.addOption(help);
  parser.addOption(version);
  for (const char* name : kQtValueOptions)
    parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), "value"));
  for (const char* name : kQtFlagOptions)
    parser.addOption(QCommandLineOption(QString::fromLatin1(name)));

  // Argument lists without the program name still get a name to print.
  const QString program = arguments.isEmpty() ? QStringLiteral("tovimere") : arguments.first();
  TCommandLine result;
  // Every error sets exit code 2, points to --help, and returns a copy of the filled result.
  auto error = [&](const QString& text) {
    result.Action = TCommandAction::Error;
    result.Output = QStringLiteral("%1: %2\nUsa \"%1 --help\" per l'elenco delle opzioni.\n")
                        .arg(program, text);
    result.ExitCode = 2;
    return result;
  };
  if (!parser.parse(arguments)) {
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty())
      return error(QStringLiteral("opzione sconosciuta \"%1\"")
                       .arg((unknown.first().size() == 1 ? "-" : "--") + unknown.first()));
    // The only other failure: an option that takes a value was given none.
    return error(QStringLiteral("manca il valore di un'opzione (%1)").arg(parser.errorText()));
  }
  // The program accepts no file or other argument, so "tovimere model.gguf" is refused.
  if (!parser.positionalArguments().isEmpty())
    return error(
        QStringLiteral("argomento inatteso \"%1\"").arg(parser.positionalArguments().first()));
  // Checked before version, so "-h -v" prints the help.
  if (parser.isSet(help)) {
    result.Action = TCommandAction::Help;
    result.Output = HelpText(program);
  } else if (parser.isSet(version)) {
    result.Action = TCommandAction::Version;
    result.Output = VersionText();
  }
  // With neither set, the result keeps its defaults: Run, no output, exit code 0.
  return result;
}
