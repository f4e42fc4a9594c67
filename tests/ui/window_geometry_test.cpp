// Both windows open where they were last closed (size, position, maximised) when that
// place is still on a screen, and centred when it is not.

#include <QPushButton>
#include <QScreen>
#include <QtTest>
#include <memory>

#include "UiTestSupport.h"
#include "fakes/lib/FakeHub.h"
#include "ui/uDownload.h"
#include "ui/uMain.h"

// Checks that the main and download windows come back with the normal rectangle and maximised
// state they had when closed: once while the program runs, and again after a restart that reads
// config.ini. It also checks that stored places off the screen, or unreadable, give a window that
// is not maximised and is centred on its screen. init gives each case a fresh temporary folder, a
// dialog recorder and a fake hub. cleanup waits for the workers to drain and fails if any dialog
// message was recorded.
Q_DECLARE_METATYPE(QRect)

class WindowGeometryTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTempDir> FDir;
  std::unique_ptr<TDialogRecorder> FDialogs;
  std::unique_ptr<TFakeHub> FHub;

  // A window that never appears stops the whole run with qFatal instead of failing just one case.
  std::unique_ptr<TfrmMain> OpenMain() {
    auto w = std::make_unique<TfrmMain>(FDir->Path(), BareMachine(*FDir));
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get())) qFatal("main window not shown");
    return w;
  }

  // The screen's free area holds the whole window, frame included.
  static bool OnScreen(const QWidget& w) {
    return w.screen()->availableGeometry().contains(w.frameGeometry());
  }

  // The window system may apply geometry later, so each step is polled for up to 10 s. The normal
  // rectangle is set before maximising so that normalGeometry still holds it afterwards.
  static void PlaceAndWait(QWidget& w, const QRect& normal, bool maximized) {
    w.setGeometry(normal);
    QTRY_COMPARE_WITH_TIMEOUT(w.geometry(), normal, 10000);
    if (maximized) {
      w.showMaximized();
      QTRY_VERIFY_WITH_TIMEOUT(w.isMaximized(), 10000);
    }
  }

  static void CheckPlace(const QWidget& w, const QRect& normal, bool maximized) {
    QCOMPARE(w.isMaximized(), maximized);
    // A maximised window's geometry covers the screen, so the remembered place can only be
    // compared through normalGeometry.
    QCOMPARE(maximized ? w.normalGeometry() : w.geometry(), normal);
  }

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }
  void init() {
    FDir = std::make_unique<TTempDir>();
    FDialogs = std::make_unique<TDialogRecorder>();
    FHub = std::make_unique<TFakeHub>();
    // The program's hub requests go to the fake hub, which serves a listing with one model.
    qputenv("TOVIMERE_HF_URL", QByteArray::fromStdString(FHub->BaseUrl()));
    FHub->ServeJson("/api/models", HfModelsJson({{"acme/Example-7B-GGUF", 10, 1}}));
  }
  void cleanup() {
    // Workers must finish before the hub, recorder and folder below are destroyed, in that order.
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    QVERIFY2(FDialogs->Messages.isEmpty(), qPrintable(FDialogs->Messages.join('\n')));
    FHub.reset();
    FDialogs.reset();
    FDir.reset();
  }

  void placesAreRemembered_data() {
    QTest::addColumn<QRect>("normal");
    QTest::addColumn<QRect>("downloadNormal");
    QTest::addColumn<bool>("maximized");
    QTest::newRow("moved and made smaller")
        << QRect(40, 60, 660, 630) << QRect(120, 50, 610, 604) << false;
    QTest::newRow("made larger") << QRect(60, 40, 720, 740) << QRect(20, 45, 740, 720) << false;
    QTest::newRow("maximised") << QRect(50, 70, 680, 640) << QRect(90, 80, 620, 640) << true;
  }
  void placesAreRemembered() {
    QFETCH(QRect, normal);
    QFETCH(QRect, downloadNormal);
    QFETCH(bool, maximized);
    {
      auto main = OpenMain();
      PlaceAndWait(*main, normal, maximized);
      {
        TfrmDownload download(main.get(), &main->Config(), std::nullopt);
        download.show();
        QVERIFY(QTest::qWaitForWindowExposed(&download));
        PlaceAndWait(download, downloadNormal, maximized);
        // Each case waits for btnHfSearch to be enabled before it drops a download window.
        QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&download, "btnHfSearch")->isEnabled(), 10000);
        Find<QPushButton>(&download, "btnClose")->click();
        // Closed, it opens again where it was, while the program runs.
        TfrmDownload again(main.get(), &main->Config(), std::nullopt);
        CheckPlace(again, downloadNormal, maximized);
        QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&again, "btnHfSearch")->isEnabled(), 10000);
      }
      main->close();
    }
    // The next start reads both places from config.ini.
    auto main = OpenMain();
    CheckPlace(*main, normal, maximized);
    TfrmDownload download(main.get(), &main->Config(), std::nullopt);
    CheckPlace(download, downloadNormal, maximized);
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&download, "btnHfSearch")->isEnabled(), 10000);
  }

  void placesOffTheScreensAreIgnored_data() {
    QTest::addColumn<QString>("stored");
    QTest::newRow("far to the right") << "5000,100,700,600,0";
    QTest::newRow("above the screen") << "100,-900,700,600,0";
    QTest::newRow("larger than the screen") << "0,40,5000,4000,0";
    QTest::newRow("unreadable") << "grande";
  }
  void placesOffTheScreensAreIgnored() {
    QFETCH(QString, stored);
    WriteFile(*FDir / "config.ini", "[Finestre]\nMainWindow=" + stored.toStdString() +
                                        "\nDownloadWindow=" + stored.toStdString() + "\n");
    // "grande" is the only row that is not numbers, so it is the only one that expects a reported
    // error.
    const bool readable = stored != "grande";
    auto main = OpenMain();
    // An unreadable value is named once, like any other bad setting.
    QCOMPARE(FDialogs->Errors.size(), readable ? 0 : 1);
    // The expected error is cleared here so that cleanup's empty-messages check still passes.
    FDialogs->Messages.clear();
    TfrmDownload download(main.get(), &main->Config(), std::nullopt);
    download.show();
    QVERIFY(QTest::qWaitForWindowExposed(&download));
    for (QWidget* w : {static_cast<QWidget*>(main.get()), static_cast<QWidget*>(&download)}) {
      QVERIFY2(OnScreen(*w), qPrintable(QDebug::toString(w->frameGeometry())));
      QVERIFY(!w->isMaximized());
      // Centred, give or take the frame.
      const QPoint off = w->frameGeometry().center() - w->screen()->availableGeometry().center();
      // For example, an available area centred at (960,520) and a frame centred at (970,535) give
      // an offset of (10,15), whose Manhattan length of 25 is within 40.
      QVERIFY2(off.manhattanLength() <= 40, qPrintable(QDebug::toString(off)));
    }
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&download, "btnHfSearch")->isEnabled(), 10000);
  }
};

QTEST_MAIN(WindowGeometryTest)
#include "window_geometry_test.moc"
