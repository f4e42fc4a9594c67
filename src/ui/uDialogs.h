#pragma once
// Every message box, question, folder picker and browser opening of the program goes
// through here, so tests can answer them instead of a person.

#include <QString>
#include <functional>

class QWidget;

// The caption of every message box.
inline const QString kAppTitle = QStringLiteral("Tovimere");

// Information box with an OK button.
void ShowMessage(QWidget* parent, const QString& text);
// Error box (the error icon) with an OK button: failures and unexpected errors.
void ShowError(QWidget* parent, const QString& text);
// Yes/No question; true for Yes.
bool AskYesNo(QWidget* parent, const QString& text);
// Folder picker (folders only, no "new folder" button); empty when cancelled.
QString PickFolder(QWidget* parent, const QString& title, const QString& startFolder);
// Opens an address in the user's default browser (or a folder in the file manager);
// false when no program could be started for it.
bool OpenUrl(const QString& url);

// Replacements for the real dialogs. An empty member leaves that dialog real, except
// Error: when it is empty, a Message replacement takes the errors too.
struct TDialogHooks {
  std::function<void(const QString& text)> Message;
  std::function<bool(const QString& text)> Question;
  std::function<QString(const QString& title, const QString& startFolder)> Folder;
  // Answers whether the browser (or file manager) could be started.
  std::function<bool(const QString& url)> Url;
  std::function<void(const QString& text)> Error;
};
void SetDialogHooks(TDialogHooks hooks);
