// Renders the download window offscreen against a local fake of the model index and of
// the release list: popular models listed, a repository's files listed, an engine
// archive found. With TOVIMERE_SCREENSHOT_DIR set, the picture is saved there as
// download-window.png (the README's picture comes from this).

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include "UiTestSupport.h"
#include "fakes/lib/FakeHub.h"
#include "ui/uDownload.h"

class DownloadScreenshotTest : public QObject {
  Q_OBJECT

 private slots:
  void rendersTheDownloadWindow() {
    InstallUiQueueOnQt();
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
    const std::string archive = "llama-b5123-bin-ubuntu-x64.tar.gz";
    hub.ServeJson("/repos/ggml-org/llama.cpp/releases",
                  ReleaseListJson({{"b5123", {{archive, hub.Url("/dl/" + archive), 12897536}}}}));
    TAppConfig config(dir.Path());

    TfrmDownload w(nullptr, &config, THardwareInfo{});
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
    files->selectRow(0);
    QVERIFY(Find<QPushButton>(&w, "btnDownloadBin")->isEnabled());

    const QImage image = w.grab().toImage();
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), w.size() * image.devicePixelRatio());
    const QByteArray out = qgetenv("TOVIMERE_SCREENSHOT_DIR");
    if (!out.isEmpty()) QVERIFY(image.save(QString::fromUtf8(out) + "/download-window.png"));
    w.close();
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 10000);
    QVERIFY(dialogs.Messages.isEmpty());
  }
};

QTEST_MAIN(DownloadScreenshotTest)
#include "screenshot_download_test.moc"
