#include "ui/uTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

QLocale ProgramLocale() { return QLocale(QLocale::Italian, QLocale::Italy); }

bool UseProgramLanguage(QCoreApplication& app) {
  // Every QLocale() made from here on, and so every spin box and number Qt formats, is
  // Italian; QLocale::system() still tells the desktop's language.
  QLocale::setDefault(ProgramLocale());
  return InstallQtTranslations(app, ProgramLocale());
}

bool InstallQtTranslations(QCoreApplication& app, const QLocale& locale) {
  // Owned by the application, so it lives exactly as long as the texts it translates.
  auto* translator = new QTranslator(&app);
  // "qtbase" holds the widgets' texts; it is what Debian installs per language.
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  return true;
}
