#pragma once
// The program speaks Italian whatever the desktop's language: Qt's own texts (standard
// buttons, context menus, the folder picker) from the translations Qt ships (Debian:
// qt6-translations-l10n), and Italian number formats in Qt's controls.

class QCoreApplication;
class QLocale;

// The locale the program speaks: Italian (Italy).
QLocale ProgramLocale();

// Makes ProgramLocale() Qt's default locale and installs Qt's translation for it in `app`.
// False when that translation is not installed: Qt's texts then stay in English, as they
// are written, while the numbers still follow the Italian format.
bool UseProgramLanguage(QCoreApplication& app);

// Loads Qt's translation for `locale` and installs it in `app`, which owns it. False when
// there is none for that language.
bool InstallQtTranslations(QCoreApplication& app, const QLocale& locale);
