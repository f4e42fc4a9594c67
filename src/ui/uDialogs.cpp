/*
 * Every dialog function first asks a replaceable hook kept in one static TDialogHooks, and shows
 * the real Qt dialog only when that hook is empty. SetDialogHooks swaps the whole set at once, so
 * a member left out of the new set is cleared.
 */
#include "ui/uDialogs.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace {
// A function-local static, created on first use.
TDialogHooks& Hooks() {
  static TDialogHooks hooks;
  return hooks;
}
}  // namespace

void SetDialogHooks(TDialogHooks hooks) { Hooks() = std::move(hooks); }

void ShowMessage(QWidget* parent, const QString& text) {
  if (Hooks().Message) return Hooks().Message(text);
  QMessageBox::information(parent, kAppTitle, text);
}

void ShowError(QWidget* parent, const QString& text) {
  if (Hooks().Error) return Hooks().Error(text);
  // With no Error hook, a Message hook still receives errors, so tests see them instead of a real
  // box.
  if (Hooks().Message) return Hooks().Message(text);
  QMessageBox::critical(parent, kAppTitle, text);
}

bool AskYesNo(QWidget* parent, const QString& text) {
  if (Hooks().Question) return Hooks().Question(text);
  QMessageBox box(QMessageBox::Question, kAppTitle, text, QMessageBox::Yes | QMessageBox::No,
                  parent);
  // Enter or a stray keypress answers No, not Yes.
  box.setDefaultButton(QMessageBox::No);
  // The interface speaks Italian even where Qt's own translations are not installed.
  box.button(QMessageBox::Yes)->setText(QStringLiteral("Sì"));
  box.button(QMessageBox::No)->setText(QStringLiteral("No"));
  return box.exec() == QMessageBox::Yes;
}

QString PickFolder(QWidget* parent, const QString& title, const QString& startFolder) {
  if (Hooks().Folder) return Hooks().Folder(title, startFolder);
  // A missing start folder becomes empty, so the dialog picks its own start.
  const QString start = QDir(startFolder).exists() ? startFolder : QString();
  return QFileDialog::getExistingDirectory(parent, title, start,
                                           QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
}

bool OpenUrl(const QString& url) {
  if (Hooks().Url) return Hooks().Url(url);
  return QDesktopServices::openUrl(QUrl(url));
}
