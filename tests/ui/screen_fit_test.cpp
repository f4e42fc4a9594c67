// Both windows on the small screens people have: 1366x768 at 100% and 1920x1080 at 150%
// (1280x720 in Qt's pixels). The screen comes from the offscreen platform's configuration
// (TOVIMERE_EXPECT_SCREEN names it, "1366x768@1"); long model, file and folder names
// must not push a window or its buttons past the screen. Screenshots of both windows go
// to TOVIMERE_FIT_SCREENSHOTS, named by the screen.

#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QtTest>
#include <filesystem>
#include <string>

#include "UiTestSupport.h"
#include "fakes/lib/FakeHub.h"
#include "ui/uControls.h"
#include "ui/uDownload.h"
#include "ui/uMain.h"

namespace fs = std::filesystem;

namespace {

// What a desktop takes from the screen height beside the window's inside: a title bar and a
// taskbar or panel.
constexpr int kTitleBar = 32;
constexpr int kTaskbar = 48;

// A model file name of about 180 characters, as some repositories publish them.
const std::string kLongModel =
    "Meta-Llama-3.1-70B-Instruct-abliterated-uncensored-roleplay-merged-with-extra-long-"
    "context-finetune-and-imatrix-calibration-v2.5-experimental-release-candidate-Q4_K_M.gguf";

}  // namespace

class ScreenFitTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTempDir> FDir;
  QString FShots;
  QString FScreenName;

  QScreen* Screen() const { return QGuiApplication::primaryScreen(); }

  // The whole window (frame included) on the screen's free area; its minimum leaves
  // room for a title bar and a taskbar; every button wholly visible.
  void CheckFits(QWidget& w) {
    const QRect area = Screen()->availableGeometry();
    QVERIFY2(area.contains(w.frameGeometry()),
             qPrintable(w.objectName() + " " + QDebug::toString(w.frameGeometry())));
    const QSize least = w.minimumSizeHint().expandedTo(w.minimumSize());
    QVERIFY2(least.height() + kTitleBar + kTaskbar <= Screen()->geometry().height(),
             qPrintable(w.objectName() + " " + QDebug::toString(least)));
    QVERIFY2(least.width() <= Screen()->geometry().width(),
             qPrintable(w.objectName() + " " + QDebug::toString(least)));
    for (QPushButton* button : w.findChildren<QPushButton*>()) {
      if (!button->isVisibleTo(&w)) continue;  // shown only in another mode
      const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
      QVERIFY2(area.contains(onScreen), qPrintable(button->objectName()));
      QVERIFY2(button->visibleRegion().boundingRect() == button->rect(),
               qPrintable(button->objectName()));
    }
  }

  void Shoot(QWidget& w, const QString& name) {
    const QImage image = w.grab().toImage();
    QVERIFY(!image.isNull());
    if (FShots.isEmpty()) return;
    const QString path = FShots + "/" + name + "-" + FScreenName + ".png";
    QVERIFY(image.save(path));
    qInfo("screenshot: %s", qPrintable(path));
  }

 private slots:
  void initTestCase() {
    InstallUiQueueOnQt();
    const QString expected = qEnvironmentVariable("TOVIMERE_EXPECT_SCREEN");
    QVERIFY2(!expected.isEmpty(), "TOVIMERE_EXPECT_SCREEN is not set");
    const QSize size = Screen()->geometry().size();
    FScreenName =
        QString("%1x%2@%3").arg(size.width()).arg(size.height()).arg(Screen()->devicePixelRatio());
    // The platform really gave the screen asked for.
    QCOMPARE(FScreenName, expected);
    FShots = qEnvironmentVariable("TOVIMERE_FIT_SCREENSHOTS");
    if (!FShots.isEmpty()) QVERIFY(QDir().mkpath(FShots));
  }
  void init() { FDir = std::make_unique<TTempDir>(); }
  void cleanup() {
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    FDir.reset();
  }

  void mainWindowFits() {
    TDialogRecorder dialogs;
    // A models folder with a long path, holding a model with a long name.
    const std::string models =
        *FDir / (std::string(60, 'c') + "/" + std::string(60, 'd') + "/modelli-scaricati");
    WriteFile(models + "/" + kLongModel, "");
    WriteFile(models + "/Qwen2.5-7B-Instruct-Q4_K_M.gguf", "");
    WriteFile(*FDir / "config.ini", "[Paths]\nModelsFolder=" + models +
                                        "\n[Params]\nLastModelPath=" + models + "/" + kLongModel +
                                        "\n");
    TfrmMain w(FDir->Path(), BareMachine(*FDir));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(w.Hardware().has_value(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 10000);
    QCoreApplication::processEvents();
    CheckFits(w);

    // The long texts are whole in the controls' data and in their tooltips.
    auto* combo = Find<QComboBox>(&w, "cmbModel");
    QVERIFY(combo->toolTip().contains(QString::fromStdString(kLongModel)));
    auto* folder = Find<TElidedLabel>(&w, "lblModelsFolder");
    QCOMPARE(folder->text(), QString::fromStdString("Cartella: " + models));
    Shoot(w, "main-window");
    QVERIFY(folder->IsElided());
    QCOMPARE(folder->toolTip(), folder->text());
    QVERIFY(dialogs.Messages.isEmpty());
  }

  void downloadWindowFits() {
    TDialogRecorder dialogs;
    TFakeHub hub;
    qputenv("TOVIMERE_HF_URL", QByteArray::fromStdString(hub.BaseUrl()));
    const std::string repo = "some-org-with-a-long-name/" + kLongModel.substr(0, 90) + "-GGUF";
    hub.ServeJson("/api/models",
                  HfModelsJson({{repo, 1284533, 412},
                                {"bartowski/Llama-3.2-3B-Instruct-GGUF", 873120, 198}}));
    hub.ServeJson(
        "/api/models/" + repo + "/tree/main",
        HfTreeJson({{"file", kLongModel, 42520000000}, {"file", "small-Q8_0.gguf", 1000000}}));
    TAppConfig config(FDir->Path());
    TfrmDownload w(nullptr, &config, THardwareInfo{});
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&w, "btnHfSearch")->isEnabled(), 10000);
    Find<QLineEdit>(&w, "edtHfRepo")->setText(QString::fromStdString(repo));
    Find<QPushButton>(&w, "btnFetchHf")->click();
    QTRY_COMPARE_WITH_TIMEOUT(Find<QTableWidget>(&w, "lstHfFiles")->rowCount(), 2, 10000);
    CheckFits(w);
    // The lists and the log share the height left; each shows a few rows.
    for (const char* name : {"lstHfSearchResults", "lstHfFiles"})
      QVERIFY2(Find<QTableWidget>(&w, name)->height() >= 3 * QFontMetrics(w.font()).height(), name);
    QVERIFY(Find<QPlainTextEdit>(&w, "memLog")->height() >= 3 * QFontMetrics(w.font()).height());
    Shoot(w, "download-window");

    // Made as small as it goes, "Chiudi" is still on the screen.
    w.resize(w.minimumSize());
    QTRY_COMPARE_WITH_TIMEOUT(w.size(), w.minimumSize(), 10000);
    CheckFits(w);
    w.close();
    QVERIFY(dialogs.Messages.isEmpty());
  }
};

QTEST_MAIN(ScreenFitTest)
#include "screen_fit_test.moc"
