// Renders the main window offscreen the way a user first sees it with an engine and two
// models, with a server ready (GPU layers and context on "Auto"). With TOVIMERE_SCREENSHOT_DIR set,
// the picture is saved there as main-window.png (the README's picture comes from this).

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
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
    // The GGUF signature, then room: a model the list takes as one.
    WriteFile(dir / "models/Qwen2.5-7B-Instruct-Q4_K_M.gguf", "GGUF");
    fs::resize_file(dir / "models/Qwen2.5-7B-Instruct-Q4_K_M.gguf", 4683072000);
    WriteFile(dir / "models/Llama-3.2-3B-Instruct-Q8_0.gguf", "GGUF");
    fs::resize_file(dir / "models/Llama-3.2-3B-Instruct-Q8_0.gguf", 3421896704);
    const TReservedPort port;
    // GPU layers and context on "Auto", as the README describes them.
    WriteFile(dir / "config.ini",
              "[Params]\nPort=" + std::to_string(port.Port()) + "\nGpuLayers=-1\nContextSize=-1\n");

    TfrmMain w(dir.Path(), BareMachine(dir));
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(w.Hardware().has_value(), 10000);
    Find<QPushButton>(&w, "btnStart")->click();
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&w, "btnOpenBrowser")->isEnabled(), 15000);
    // A ready server: its address on the status line.
    QVERIFY(Find<QLabel>(&w, "lblStatus")->text().startsWith("Pronto: http://127.0.0.1:"));
    QCOMPARE(Find<QSpinBox>(&w, "seGpuLayers")->text(), QString("Auto"));
    const QImage image = w.grab().toImage();
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), w.size() * image.devicePixelRatio());
    QVERIFY(SaveScreenshot(image, "main-window.png"));
    w.close();
  }
};

QTEST_MAIN(MainScreenshotTest)
#include "screenshot_main_test.moc"
