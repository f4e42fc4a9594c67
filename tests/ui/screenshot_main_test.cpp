// Renders the main window offscreen the way a user first sees it with an engine and two
// models, after a short run of the server. With TOVIMERE_SCREENSHOT_DIR set, the picture
// is saved there as main-window.png (the README's picture comes from this).

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <filesystem>

#include "UiTestSupport.h"
#include "ui/uMain.h"

namespace fs = std::filesystem;

class MainScreenshotTest : public QObject {
  Q_OBJECT

 private slots:
  void rendersTheMainWindow() {
    InstallUiQueueOnQt();
    TTempDir dir;
    TDialogRecorder dialogs;
    fs::create_directories(dir / "bin/cpu");
    fs::copy_file(TOVIMERE_FAKE_LLAMA_SERVER, dir / "bin/cpu/llama-server");
    WriteFile(dir / "models/Qwen2.5-7B-Instruct-Q4_K_M.gguf", "");
    fs::resize_file(dir / "models/Qwen2.5-7B-Instruct-Q4_K_M.gguf", 4683072000);
    WriteFile(dir / "models/Llama-3.2-3B-Instruct-Q8_0.gguf", "");
    fs::resize_file(dir / "models/Llama-3.2-3B-Instruct-Q8_0.gguf", 3421896704);
    const TReservedPort port;
    WriteFile(dir / "config.ini", "[Params]\nPort=" + std::to_string(port.Port()) + "\n");

    TfrmMain w(dir.Path(), BareMachine(dir));
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(w.Hardware().has_value(), 10000);
    Find<QPushButton>(&w, "btnStart")->click();
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&w, "btnOpenBrowser")->isEnabled(), 15000);
    const QImage image = w.grab().toImage();
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), w.size() * image.devicePixelRatio());
    const QByteArray out = qgetenv("TOVIMERE_SCREENSHOT_DIR");
    if (!out.isEmpty()) QVERIFY(image.save(QString::fromUtf8(out) + "/main-window.png"));
    w.close();
  }
};

QTEST_MAIN(MainScreenshotTest)
#include "screenshot_main_test.moc"
