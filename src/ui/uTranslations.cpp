#include "ui/uTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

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
