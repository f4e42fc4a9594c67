// Speed in the windows: "Misura velocità" over two fake engines (the bars hold the
// figures, the run is kept and selectable later), a cancel that kills the benchmark and
// keeps nothing, a failing backend with its cause, the main window's recommendation
// switching to the measured backend, and the live chart following the fake server's
// counters (flat while idle, the rate while it generates, old points dropped, a failed
// read explained).

#include <signal.h>

#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QValueAxis>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>

#include "MainWindowFixture.h"
#include "server/uSpeedMeasure.h"
#include "ui/uLiveSpeedChart.h"
#include "ui/uMain.h"
#include "ui/uSpeedWindow.h"

namespace fs = std::filesystem;

namespace {

QList<qreal> Values(QBarSet* set) {
  QList<qreal> values;
  for (int i = 0; i < set->count(); ++i) values << set->at(i);
  return values;
}

QBarSeries* Bars(QWidget* window) {
  auto* chart = Find<QChartView>(window, "chvSpeed")->chart();
  return qobject_cast<QBarSeries*>(chart->series().front());
}

QStringList Categories(QWidget* window) {
  auto* chart = Find<QChartView>(window, "chvSpeed")->chart();
  return qobject_cast<QBarCategoryAxis*>(chart->axes(Qt::Horizontal).front())->categories();
}

// A series or axis of the live chart by its name (the chart is no child of the widget).
template <typename T>
T* LivePart(QWidget* root, const char* name) {
  QChart* chart = Find<QChartView>(root, "chvLiveSpeed")->chart();
  for (QAbstractSeries* series : chart->series())
    if (series->objectName() == name) return qobject_cast<T*>(series);
  for (QAbstractAxis* axis : chart->axes())
    if (axis->objectName() == name) return qobject_cast<T*>(axis);
  qFatal("chart part %s not found", name);
}

// What a label shows, its marks and colours aside.
QString Shown(QLabel* label) {
  return QTextDocumentFragment::fromHtml(label->text()).toPlainText();
}

QString Progress(QWidget* window) { return Find<QLabel>(window, "lblSpeedProgress")->text(); }

}  // namespace

class SpeedTest : public QObject, protected TMainWindowFixture {
  Q_OBJECT

 private:
  std::string Bin() const { return Program() + "bin"; }
  std::string SpeedFile() const { return Program() + "speed.jsonl"; }
  std::string Model() const { return Program() + "models/a.gguf"; }

  // The fake engine (server and benchmark) for each backend, and one model.
  void InstallEngines(const std::vector<std::string>& backends) const {
    for (const std::string& backend : backends) {
      fs::create_directories(Bin() + "/" + backend);
      for (auto [from, name] : {std::pair{TOVIMERE_FAKE_LLAMA_SERVER, "llama-server"},
                                {TOVIMERE_FAKE_LLAMA_BENCH, "llama-bench"}})
        fs::copy_file(from, Bin() + "/" + backend + "/" + name,
                      fs::copy_options::overwrite_existing);
    }
    AddModel("a.gguf");
  }
  std::unique_ptr<TfrmSpeed> SpeedWindow(std::vector<TSpeedRun> runs = {}) const {
    return std::make_unique<TfrmSpeed>(
        nullptr, TSpeedRequest{InstalledBenchEngines(Bin()), Model(), 12, SpeedFile()},
        std::move(runs));
  }
  static bool Measure(TfrmSpeed& w) {
    Find<QPushButton>(&w, "btnMeasure")->click();
    return QTest::qWaitFor([&] { return Find<QPushButton>(&w, "btnMeasure")->isEnabled(); }, 30000);
  }

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }
  void init() {
    SetUpFixture();
    for (const char* name : {"FAKE_BENCH_SPEEDS", "FAKE_BENCH_MODE", "FAKE_BENCH_PID_FILE",
                             "FAKE_BENCH_LOG", "FAKE_LLAMA_GENERATE", "FAKE_LLAMA_GENERATE_FILE"})
      qunsetenv(name);
    qputenv("FAKE_BENCH_SPEEDS", "cpu=9.3/80,vulkan=42.1/900");
  }
  void cleanup() { TearDownFixture(); }

  void measurementOfTwoBackendsIsKeptAndCharted() {
    InstallEngines({"cpu", "vulkan"});
    {
      auto w = SpeedWindow();
      w->show();
      QCOMPARE(Find<QComboBox>(w.get(), "cmbSpeedRuns")->count(), 0);
      QVERIFY(Measure(*w));
      QCOMPARE(Progress(w.get()), QString("Misura completata."));
      QCOMPARE(Categories(w.get()), (QStringList{"CPU", "Vulkan"}));
      QBarSeries* bars = Bars(w.get());
      QCOMPARE(Values(bars->barSets()[0]), (QList<qreal>{80, 900}));
      QCOMPARE(Values(bars->barSets()[1]), (QList<qreal>{9.3, 42.1}));
      QVERIFY(SaveScreenshot(*w, "speed-window.png"));
      const QString details = Find<QPlainTextEdit>(w.get(), "memSpeedDetails")->toPlainText();
      QVERIFY2(details.contains("Vulkan (b4321, Vulkan: Fake GPU 8 GB): prompt 900.0 ± 45.0 "
                                "token/s, generazione 42.1 ± 2.1 token/s"),
               qPrintable(details));
      // A second run with other figures.
      qputenv("FAKE_BENCH_SPEEDS", "cpu=10/100,vulkan=50/1000");
      QVERIFY(Measure(*w));
      QCOMPARE(Values(Bars(w.get())->barSets()[1]), (QList<qreal>{10, 50}));
      QCOMPARE(w->Runs().size(), std::size_t(2));
    }
    // Kept: a new window (of a later session) lists both, newest first, and shows the
    // older one when it is chosen.
    const std::vector<TSpeedRun> kept = LoadSpeedRuns(SpeedFile());
    QCOMPARE(kept.size(), std::size_t(2));
    auto w = SpeedWindow(kept);
    auto* runs = Find<QComboBox>(w.get(), "cmbSpeedRuns");
    QCOMPARE(runs->count(), 2);
    QCOMPARE(Values(Bars(w.get())->barSets()[1]), (QList<qreal>{10, 50}));
    runs->setCurrentIndex(1);
    QCOMPARE(Values(Bars(w.get())->barSets()[1]), (QList<qreal>{9.3, 42.1}));
    // Runs of another model are not this model's.
    TSpeedRun other = kept.front();
    other.ModelFile = Program() + "models/b.gguf";
    auto withOther = SpeedWindow({other});
    QCOMPARE(Find<QComboBox>(withOther.get(), "cmbSpeedRuns")->count(), 0);
    QVERIFY(Bars(withOther.get())->barSets()[0]->count() == 0);
  }

  void cancelKillsTheBenchmarkAndKeepsNothing() {
    InstallEngines({"cpu", "vulkan"});
    const std::string pidFile = Program() + "bench.pid";
    qputenv("FAKE_BENCH_MODE", "vulkan=slow");
    qputenv("FAKE_BENCH_PID_FILE", pidFile.c_str());
    auto w = SpeedWindow();
    w->show();
    Find<QPushButton>(w.get(), "btnMeasure")->click();
    QTRY_VERIFY_WITH_TIMEOUT(Progress(w.get()).startsWith("Misura di Vulkan (2 di 2) — "), 30000);
    QVERIFY(Progress(w.get()).endsWith(" s"));
    QTRY_VERIFY_WITH_TIMEOUT(ReadFile(pidFile).find_first_not_of(" \n") != std::string::npos &&
                                 ::kill(std::stoi(ReadFile(pidFile)), 0) == 0,
                             30000);
    const pid_t pid = std::stoi(ReadFile(pidFile));
    Find<QPushButton>(w.get(), "btnCancelMeasure")->click();
    QTRY_COMPARE_WITH_TIMEOUT(Progress(w.get()),
                              QString("Misura annullata: nessun risultato salvato."), 30000);
    QCOMPARE(::kill(pid, 0), -1);
    QVERIFY(!fs::exists(SpeedFile()));
    QVERIFY(w->Runs().empty());
    QVERIFY(Find<QPushButton>(w.get(), "btnMeasure")->isEnabled());
  }

  void aFailingBackendShowsItsCause() {
    InstallEngines({"cpu", "vulkan"});
    qputenv("FAKE_BENCH_MODE", "vulkan=fail");
    auto w = SpeedWindow();
    QVERIFY(Measure(*w));
    QCOMPARE(Categories(w.get()), QStringList{"CPU"});
    const QString details = Find<QPlainTextEdit>(w.get(), "memSpeedDetails")->toPlainText();
    QVERIFY2(details.contains("Vulkan: llama-bench terminato con codice 127\n"),
             qPrintable(details));
    QVERIFY2(details.contains("libvulkan.so.1: cannot open shared object file"),
             qPrintable(details));
    // The failure is kept with the run.
    QCOMPARE(LoadSpeedRuns(SpeedFile()).front().Results.back().Ok, false);
  }

  void withoutABenchmarkThereIsNothingToMeasure() {
    AddModel("a.gguf");
    auto w = SpeedWindow();
    QVERIFY(!Find<QPushButton>(w.get(), "btnMeasure")->isEnabled());
    QVERIFY(Progress(w.get()).startsWith("Nessun motore installato contiene llama-bench"));
  }

  void theRecommendationSwitchesToTheMeasuredBackend() {
    InstallEngines({"cpu", "vulkan"});
    WriteFile(Ini(), PortSettings());
    auto w = NewWindow();
    w->show();
    auto* recommend = Find<QLabel>(w.get(), "lblBackendRecommend");
    QTRY_VERIFY_WITH_TIMEOUT(recommend->text().startsWith("Consigliato: CPU ("), 30000);
    QTRY_VERIFY(Find<QComboBox>(w.get(), "cmbModel")->count() == 1);

    // In the window the button opens: measure, then close it.
    bool measured = false;
    QTimer driver;
    connect(&driver, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<TfrmSpeed*>(QApplication::activeModalWidget());
      if (!dialog) return;
      auto* button = Find<QPushButton>(dialog, "btnMeasure");
      if (!measured && button->isEnabled()) {
        button->click();
        measured = true;
      } else if (measured && button->isEnabled()) {
        Find<QPushButton>(dialog, "btnCloseSpeed")->click();
      }
    });
    driver.start(20);
    Find<QPushButton>(w.get(), "btnMeasureSpeed")->click();
    driver.stop();
    QVERIFY(measured);
    const QString expected = "Consigliato: Vulkan — misurato 42.1 token/s contro 9.3 su CPU";
    QCOMPARE(recommend->text(), expected);

    // The next session reads it from the file; without the Vulkan engine the CPU's figure
    // stands alone.
    w.reset();
    auto again = NewWindow();
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(again.get(), "lblBackendRecommend")->text(), expected,
                              30000);
    again.reset();
    fs::remove_all(Bin() + "/vulkan");
    auto cpuOnly = NewWindow();
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(cpuOnly.get(), "lblBackendRecommend")->text(),
                              QString("Consigliato: CPU — misurato 9.3 token/s"), 30000);
  }

  void theLiveChartFollowsTheServersCounters() {
    InstallEngines({"cpu"});
    const std::string busyFile = Program() + "busy";
    qputenv("FAKE_LLAMA_GENERATE", "25,250");
    qputenv("FAKE_LLAMA_GENERATE_FILE", busyFile.c_str());
    WriteFile(Ini(), PortSettings("GpuLayers=0\n"));
    auto w = NewWindow();
    w->show();
    auto* live = Find<QLabel>(w.get(), "lblLiveSpeed");
    auto* generation = LivePart<QLineSeries>(w.get(), "serGeneration");
    QCOMPARE(Shown(live), QString("Velocità: server non avviato"));
    QTRY_VERIFY(Find<QComboBox>(w.get(), "cmbModel")->count() == 1);
    Find<QPushButton>(w.get(), "btnStart")->click();
    QTRY_VERIFY_WITH_TIMEOUT(Find<QLabel>(w.get(), "lblStatus")->text().startsWith("Pronto: "),
                             30000);
    // Idle: the flat line, no request in progress.
    QTRY_VERIFY_WITH_TIMEOUT(generation->count() >= 2, 30000);
    for (const QPointF& point : generation->points()) QCOMPARE(point.y(), 0.0);
    QVERIFY2(Shown(live).startsWith("■ Generazione: 0.0 token/s — ■ Prompt: 0.0 token/s — "
                                    "Richieste in corso: 0 — ■ Memoria: "),
             qPrintable(Shown(live)));
    // Generating: the rate of the last interval.
    WriteFile(busyFile, "");
    const QString generating =
        "■ Generazione: 25.0 token/s — ■ Prompt: 250.0 token/s — Richieste in corso: 1";
    QTRY_VERIFY2_WITH_TIMEOUT(Shown(live).startsWith(generating), qPrintable(Shown(live)), 30000);
    QCOMPARE(generation->points().back().y(), 25.0);
    auto* tabs = Find<QTabWidget>(w.get(), "tabsBottom");
    tabs->setCurrentWidget(Find<QWidget>(w.get(), "pnlSpeed"));
    QVERIFY(SaveScreenshot(*w, "live-speed.png"));
    auto* memory = LivePart<QLineSeries>(w.get(), "serMemory");
    QVERIFY(memory->points().back().y() > 0);
    // Stopped: no more reads.
    Find<QPushButton>(w.get(), "btnStop")->click();
    QCOMPARE(Shown(live), QString("Velocità: server non avviato"));
    QVERIFY(!Find<TLiveSpeedChart>(w.get(), "chrLiveSpeed")->Following());
  }

  void theChartKeepsFiveMinutesAndSaysWhyAReadFailed() {
    TLiveSpeedChart chart;
    auto* generation = LivePart<QLineSeries>(&chart, "serGeneration");
    auto* time = LivePart<QValueAxis>(&chart, "axsLiveTime");
    auto* speed = LivePart<QValueAxis>(&chart, "axsLiveSpeed");
    const auto start = std::chrono::steady_clock::now();
    for (int second = 0; second <= 400; ++second) {
      TLiveSample sample;
      sample.At = start + std::chrono::seconds(second);
      sample.Ok = true;
      // A burst early on, then a steady 20.
      sample.Rates.GenerationPerSecond = second < 50 ? 100 : 20;
      sample.ResidentBytes = 512 * 1024 * 1024;
      chart.AddSample(sample);
    }
    QCOMPARE(generation->count(), TLiveSpeedChart::kWindowSeconds + 1);
    QCOMPARE(generation->points().front().x(), 100.0);
    QCOMPARE(time->min(), 100.0);
    QCOMPARE(time->max(), 400.0);
    // The burst has left the window: the axis follows what is shown.
    QVERIFY2(speed->max() < 100, qPrintable(QString::number(speed->max())));
    // A failed read is a point at zero and a line saying why.
    TLiveSample failed;
    failed.At = start + std::chrono::seconds(401);
    failed.Problem = "il server non fornisce le metriche (avviato senza --metrics)";
    chart.AddSample(failed);
    QCOMPARE(generation->points().back().y(), 0.0);
    QCOMPARE(Shown(chart.findChild<QLabel*>("lblLiveSpeed")),
             QString("Velocità non disponibile: il server non fornisce le metriche (avviato "
                     "senza --metrics)"));
  }
};

QTEST_MAIN(SpeedTest)
#include "speed_test.moc"
