#pragma once
// What the download window tests share: a program folder and settings of their own,
// dialogs answered by the test, the fake hub standing in for both GitHub and Hugging
// Face, and a model served as the hub serves one, so a paused download can go on.

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QtTest>
#include <chrono>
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

  // The validator the hub gives a resumable model.
  static std::string ModelETag() { return "\"model-v1\""; }

  // Serves a generated model of `size` bytes at `path` with an ETag, from the asked
  // offset when Range and If-Range allow it. A request from the first byte comes in
  // pieces `delay` apart with its length (so a pause finds it under way, its share
  // known), a resumed one at once and chunked, so the fake's HTTP library leaves the
  // range to this handler.
  void ServeResumableModel(const std::string& path, int64_t size, std::chrono::milliseconds delay) {
    const std::string etag = ModelETag();
    FHub->Serve(path, [size, delay, etag](const TRecordedRequest& request) {
      TFakeReply reply;
      reply.Headers.emplace_back("ETag", etag);
      reply.ChunkSize = 32 * 1024;
      int64_t from = 0;
      const auto range = request.Header("Range");
      if (range && range->rfind("bytes=", 0) == 0 &&
          request.Header("If-Range").value_or(etag) == etag)
        from = std::stoll(range->substr(6));
      if (from > 0 && from < size) {
        reply.Status = 206;
        reply.Mode = TBodyMode::Chunked;
        reply.Headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                        std::to_string(size - 1) + "/" +
                                                        std::to_string(size));
      } else {
        from = 0;
        reply.ChunkDelay = delay;
      }
      reply.GeneratedSize = size - from;
      reply.GeneratedFrom = from;
      return reply;
    });
  }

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
