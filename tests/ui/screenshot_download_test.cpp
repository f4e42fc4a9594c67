// Renders the download window offscreen against a local fake of the model index and of
// the release list: popular models listed, a repository's files listed, an engine
// archive found; then a model download under way, its progress line showing. With
// TOVIMERE_SCREENSHOT_DIR set, the pictures are saved there as download-window.png and
// download-progress.png (the README's pictures come from these).

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include "UiTestSupport.h"
#include "core/uNumberFormat.h"
#include "fakes/lib/FakeHub.h"
#include "ui/uDownload.h"

namespace {

// A common gaming PC: an 8 GB NVIDIA card and 16 GB of RAM.
THardwareInfo GamingPc() {
  THardwareInfo info;
  info.CpuThreads = 12;
  info.HasNvidiaGpu = true;
  info.NvidiaGpuName = "NVIDIA GeForce RTX 3070";
  info.NvidiaVRamMB = 8192;
  info.RamTotalMB = 16384;
  info.RamAvailableMB = 12288;
  return info;
}

void Save(QWidget& w, const char* name) {
  const QImage image = w.grab().toImage();
  QVERIFY(!image.isNull());
  QCOMPARE(image.size(), w.size() * image.devicePixelRatio());
  QVERIFY(SaveScreenshot(image, name));
}

}  // namespace

class DownloadScreenshotTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }

  void rendersTheDownloadWindow() {
    TTempDir dir;
    TDialogRecorder dialogs;
    TFakeHub hub;
    qputenv("TOVIMERE_GITHUB_API", QByteArray::fromStdString(hub.BaseUrl()));
    qputenv("TOVIMERE_HF_URL", QByteArray::fromStdString(hub.BaseUrl()));
    hub.ServeJson("/api/models",
                  HfModelsJson({{"Qwen/Qwen2.5-7B-Instruct-GGUF", 1284533, 412},
                                {"bartowski/Llama-3.2-3B-Instruct-GGUF", 873120, 198},
                                {"unsloth/gemma-3-4b-it-GGUF", 655874, 161},
                                {"TheBloke/Mistral-7B-Instruct-v0.2-GGUF", 402311, 2350},
                                {"microsoft/Phi-3-mini-4k-instruct-gguf", 187206, 498},
                                {"Qwen/Qwen2.5-Coder-1.5B-Instruct-GGUF", 95412, 77}}));
    hub.ServeJson("/api/models/Qwen/Qwen2.5-7B-Instruct-GGUF/tree/main",
                  HfTreeJson({{"file", "qwen2.5-7b-instruct-q4_k_m.gguf", 4683072000},
                              {"file", "qwen2.5-7b-instruct-q5_k_m.gguf", 5444831232},
                              {"file", "qwen2.5-7b-instruct-q8_0.gguf", 8098525184},
                              {"file", "README.md", 5120}}));
    // The CPU build and, for this PC's NVIDIA card, the CUDA build with its runtime.
    const std::string archive = "llama-b5123-bin-ubuntu-x64.tar.gz";
    const std::string cuda = "llama-b5123-bin-ubuntu-cuda-12.4-x64.tar.gz";
    const std::string cudart = "cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz";
    hub.ServeJson("/repos/ggml-org/llama.cpp/releases",
                  ReleaseListJson({{"b5123",
                                    {{archive, hub.Url("/dl/" + archive), 12897536},
                                     {cuda, hub.Url("/dl/" + cuda), 160432128},
                                     {cudart, hub.Url("/dl/" + cudart), 394264576}}}}));
    TAppConfig config(dir.Path());

    TfrmDownload w(nullptr, &config, GamingPc());
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&w, "btnHfSearch")->isEnabled(), 10000);
    Find<QPushButton>(&w, "btnFetchRelease")->click();
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&w, "btnFetchRelease")->isEnabled(), 10000);
    auto* results = Find<QTableWidget>(&w, "lstHfSearchResults");
    QCOMPARE(results->rowCount(), 6);
    results->selectRow(0);
    Find<QLineEdit>(&w, "edtHfRepo")->setText("Qwen/Qwen2.5-7B-Instruct-GGUF");
    Find<QPushButton>(&w, "btnFetchHf")->click();
    auto* files = Find<QTableWidget>(&w, "lstHfFiles");
    QTRY_COMPARE_WITH_TIMEOUT(files->rowCount(), 3, 10000);
    QVERIFY(Find<QPushButton>(&w, "btnDownloadBin")->isEnabled());

    Save(w, "download-window.png");
    w.close();
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 10000);
    QVERIFY(dialogs.Messages.isEmpty());
  }

  void rendersADownloadUnderWay() {
    TTempDir dir;
    TDialogRecorder dialogs;
    TFakeHub hub;
    SetDecimalSeparator(',');  // as an Italian user's settings write numbers
    qputenv("TOVIMERE_HF_URL", QByteArray::fromStdString(hub.BaseUrl()));
    hub.ServeJson("/api/models",
                  HfModelsJson({{"bartowski/Llama-3.2-3B-Instruct-GGUF", 873120, 198},
                                {"unsloth/gemma-3-4b-it-GGUF", 655874, 161}}));
    const std::string repo = "bartowski/Llama-3.2-3B-Instruct-GGUF";
    const std::string file = "Llama-3.2-3B-Instruct-Q6_K_L.gguf";
    const int64_t size = 2740000000;
    hub.ServeJson("/api/models/" + repo + "/tree/main",
                  HfTreeJson({{"file", "Llama-3.2-3B-Instruct-Q4_K_M.gguf", 2019377696},
                              {"file", file, size},
                              {"file", "Llama-3.2-3B-Instruct-f16.gguf", 6433688576}}));
    // Slow enough to be caught under way; paused at the end.
    TFakeReply reply;
    reply.GeneratedSize = size;
    reply.ChunkSize = 64 * 1024;
    reply.ChunkDelay = std::chrono::milliseconds(5);
    hub.Serve("/" + repo + "/resolve/main/" + file, reply);
    TAppConfig config(dir.Path());

    TfrmDownload w(nullptr, &config, GamingPc());
    // Wide enough for every column of the file list.
    w.resize(960, w.height());
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&w, "btnHfSearch")->isEnabled(), 10000);
    Find<QTableWidget>(&w, "lstHfSearchResults")->selectRow(0);
    Find<QLineEdit>(&w, "edtHfRepo")->setText(QString::fromStdString(repo));
    Find<QPushButton>(&w, "btnFetchHf")->click();
    auto* files = Find<QTableWidget>(&w, "lstHfFiles");
    QTRY_COMPARE_WITH_TIMEOUT(files->rowCount(), 3, 10000);
    files->selectRow(1);
    Find<QPushButton>(&w, "btnDownloadHf")->click();
    auto* line = Find<QLabel>(&w, "lblHfProgress");
    QTRY_VERIFY_WITH_TIMEOUT(line->text().endsWith(" rimanenti"), 20000);

    Save(w, "download-progress.png");
    Find<QPushButton>(&w, "btnHfPause")->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        Find<QPlainTextEdit>(&w, "memLog")->toPlainText().contains("Download modello in pausa."),
        20000);
    w.close();
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 10000);
    QVERIFY(dialogs.Messages.isEmpty());
    SetDecimalSeparator('.');
  }
};

QTEST_MAIN(DownloadScreenshotTest)
#include "screenshot_download_test.moc"
