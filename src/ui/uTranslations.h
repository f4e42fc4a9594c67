#pragma once
// Qt's own texts (standard buttons, context menus, the folder picker) in the user's
// language, from the translations Qt ships (Debian: qt6-translations-l10n).

class QCoreApplication;
class QLocale;

// Loads Qt's translation for `locale` and installs it in `app`, which owns it. False when
// there is none for that language (English then stays, as Qt's texts are written).
bool InstallQtTranslations(QCoreApplication& app, const QLocale& locale);
