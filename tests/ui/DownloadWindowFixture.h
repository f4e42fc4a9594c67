#pragma once
// What the download window tests share: a program folder and settings of their own,
// dialogs answered by the test, and the fake hub standing in for both GitHub and
// Hugging Face.

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <string>

#include "UiTestSupport.h"
#include "core/uAppConfig.h"
#include "core/uNumberFormat.h"
#include "fakes/lib/FakeHub.h"
#include "ui/uDownload.h"

class TDownloadWindowFixture {
 protected:
  std::unique_ptr<TTempDir> FDir;
  std::unique_ptr<TDialogRecorder> FDialogs;
  std::unique_ptr<TFakeHub> FHub;
  std::unique_ptr<TAppConfig> FConfig;

  std::string Program() const { return FDir->Path(); }

  // The window's log without the time stamps; no line at all while it is empty.
  static QStringList LogLines(TfrmDownload& w) {
    static const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d  ");
    QStringList lines;
    const QString text = Find<QPlainTextEdit>(&w, "memLog")->toPlainText();
    if (text.isEmpty()) return lines;
    for (QString line : text.split('\n')) {
      const auto match = stamp.match(line);
      lines << (match.hasMatch() ? line.mid(match.capturedLength()) : line);
    }
    return lines;
  }

  // For each test's init(): a fresh folder and settings, dialogs recorded, both indexes
  // pointed at a new fake hub that serves nothing yet.
  void SetUpFixture() {
    FDir = std::make_unique<TTempDir>();
    FDialogs = std::make_unique<TDialogRecorder>();
    SetDecimalSeparator('.');
    FHub = std::make_unique<TFakeHub>();
    qputenv("TOVIMERE_GITHUB_API", QByteArray::fromStdString(FHub->BaseUrl()));
    qputenv("TOVIMERE_HF_URL", QByteArray::fromStdString(FHub->BaseUrl()));
    FConfig = std::make_unique<TAppConfig>(Program());
    FConfig->Load();
  }
  // For each test's cleanup(): workers of a cancelled download end by themselves; none
  // may outlive the test.
  void TearDownFixture() {
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    FHub.reset();
    FConfig.reset();
    FDialogs.reset();
    FDir.reset();
  }
};
