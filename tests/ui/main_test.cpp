#include <QComboBox>
#include <QLabel>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>

#include "MainWindowFixture.h"
#include "core/uNumberFormat.h"
#include "platform/uPaths.h"
#include "ui/uMain.h"

namespace fs = std::filesystem;

class MainWindowTest : public QObject, protected TMainWindowFixture {
  Q_OBJECT

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }
  void init() { SetUpFixture(); }
  void cleanup() { TearDownFixture(); }

  void startupWithDefaults() {
    AddModel("a.gguf", 2 * 1048576);
    AddModel("sub/b.gguf");
    auto w = NewWindow();
    QVERIFY(fs::exists(Ini()));
    QVERIFY(ReadFile(Ini()).find("Selected=cpu") != std::string::npos);
    QCOMPARE(w->windowTitle(), QString("Tovimere"));
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(w.get(), "lblCpu")->text(),
                              QString("CPU: %1 thread disponibili").arg(LogicalProcessorCount()),
                              10000);
    QCOMPARE(Find<QLabel>(w.get(), "lblGpu")->text(), QString("GPU: nessuna rilevata"));
    QCOMPARE(Find<QLabel>(w.get(), "lblVulkan")->text(), QString("Vulkan: non disponibile"));
    QCOMPARE(Find<QLabel>(w.get(), "lblBackendStatus")->text(),
             QString("Backend \"CPU\" NON installato. Usa \"Scarica Moduli...\""));
    auto* models = Find<QComboBox>(w.get(), "cmbModel");
    QCOMPARE(models->count(), 2);
    // Sorted by name; files that are no GGUF show their size only.
    QCOMPARE(models->itemText(0), QString("a.gguf — 2 MB"));
    QCOMPARE(models->itemText(1), QString("sub/b.gguf — 0 MB"));
    QCOMPARE(models->currentIndex(), 0);
    QCOMPARE(Find<QLabel>(w.get(), "lblModelsFolder")->text(),
             QString::fromStdString("Cartella: " + Program() + "models"));
    QVERIFY(Find<QPushButton>(w.get(), "btnStart")->isEnabled());
    QVERIFY(!Find<QPushButton>(w.get(), "btnStop")->isEnabled());
    QVERIFY(!Find<QPushButton>(w.get(), "btnOpenBrowser")->isEnabled());
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadModules")->isEnabled());
    QVERIFY(FDialogs->Messages.isEmpty());
    // Nothing ran yet: nothing is said to be stopped.
    QCOMPARE(Find<QLabel>(w.get(), "lblStatus")->text(), QString("Server non avviato"));
    // Each parameter says what it does and the values it takes.
    for (const char* name : {"seContextSize", "seThreads", "seGpuLayers", "seBatchSize",
                             "edtTemperature", "seTopK", "edtTopP", "sePort"})
      QVERIFY2(Find<QWidget>(w.get(), name)->toolTip().contains(QRegularExpression("\\bda \\d")),
               name);
    QVERIFY(Find<QWidget>(w.get(), "edtHost")->toolTip().contains("0.0.0.0"));
  }

  // A page of the bottom tabs is shown alone, and Qt ignores the keys of hidden buttons:
  // a key is unique among the buttons always shown and those of any one page.
  void everyButtonHasItsOwnKey() {
    auto w = NewWindow();
    auto* tabs = Find<QTabWidget>(w.get(), "tabsBottom");
    QMap<QWidget*, QSet<QChar>> pageKeys;  // nullptr: always shown
    for (QPushButton* button : w->findChildren<QPushButton*>()) {
      const QString text = button->text();
      const qsizetype at = text.indexOf('&');
      QVERIFY2(at >= 0 && at + 1 < text.size(), qPrintable(text));
      const QChar key = text[at + 1].toLower();
      QWidget* page = nullptr;
      for (int i = 0; i < tabs->count(); ++i)
        if (tabs->widget(i)->isAncestorOf(button)) page = tabs->widget(i);
      QVERIFY2(!pageKeys[page].contains(key), qPrintable(text));
      pageKeys[page].insert(key);
    }
    const QSet<QChar> always = pageKeys.value(nullptr);
    for (auto page = pageKeys.begin(); page != pageKeys.end(); ++page)
      if (page.key())
        QVERIFY2(!page.value().intersects(always), qPrintable(page.key()->objectName()));
    QVERIFY(always.size() >= 9);
    QVERIFY(!always.contains(QChar('d')));  // taken by the backend list's label
  }

  void anEmptyModelListSaysHowToGetAModel() {
    auto w = NewWindow();
    auto* models = Find<QComboBox>(w.get(), "cmbModel");
    QCOMPARE(models->count(), 0);
    QVERIFY(models->placeholderText().contains("Scarica Moduli..."));
  }

  void anEngineSwapCutByAKillIsFinishedAtStart() {
    // A restore killed after it set the build in use aside: no bin/cpu for a moment.
    InstallEngine();
    fs::create_directories(Program() + "bin/cpu.previous");
    WriteFile(Program() + "bin/cpu.previous/llama-server", "");
    fs::rename(Program() + "bin/cpu", Program() + "bin/.cpu.swap");
    auto w = NewWindow();
    QTRY_VERIFY_WITH_TIMEOUT(
        Find<QLabel>(w.get(), "lblBackendStatus")->text().contains("installato in:") ||
            Find<QLabel>(w.get(), "lblBackendStatus")->text().contains("installato ("),
        10000);
    QVERIFY(fs::exists(Exe()));
    QVERIFY(!fs::exists(Program() + "bin/.cpu.swap"));
    QVERIFY(fs::exists(Program() + "bin/cpu.previous/llama-server"));
  }

  void backendAndLastModelFromTheSettings() {
    AddModel("a.gguf");
    AddModel("x/b.gguf");
    AddModel("y/b.gguf");
    fs::create_directories(Program() + "bin/cuda");
    WriteFile(Program() + "bin/cuda/llama-server", "");
    WriteFile(Ini(), "[Backend]\nSelected=cuda\n[Params]\nLastModelPath=/old/place/b.gguf\n");
    auto w = NewWindow();
    auto* backend = Find<QComboBox>(w.get(), "cmbBackendMain");
    QCOMPARE(backend->currentText(), QString("CUDA (NVIDIA)"));
    QCOMPARE(Find<QLabel>(w.get(), "lblBackendStatus")->text(),
             QString::fromStdString("Backend \"CUDA (NVIDIA)\" installato in: " + Program() +
                                    "bin/cuda"));
    auto* models = Find<QComboBox>(w.get(), "cmbModel");
    // The path is gone: the first b.gguf of the list is the one selected by name.
    const int selected = models->currentIndex();
    QCOMPARE(models->itemText(selected), QString("x/b.gguf — 0 MB"));

    // Another backend changes the label at once and the backend saved at exit.
    backend->setCurrentIndex(2);
    QCOMPARE(Find<QLabel>(w.get(), "lblBackendStatus")->text(),
             QString("Backend \"Vulkan\" NON installato. Usa \"Scarica Moduli...\""));
    // A refresh keeps the selected model.
    Find<QPushButton>(w.get(), "btnRefreshModels")->click();
    QCOMPARE(models->currentIndex(), selected);
    w.reset();
    QVERIFY(ReadFile(Ini()).find("Selected=vulkan") != std::string::npos);
  }

  void unknownOrUnreadableLastModelSelectsTheFirst() {
    AddModel("a.gguf");
    AddModel("b.gguf");
    for (const char* last : {"/elsewhere/none.gguf", "/bad\x01path/b.gguf"}) {
      WriteFile(Ini(), std::string("[Params]\nLastModelPath=") + last + "\n");
      auto w = NewWindow();
      QCOMPARE(Find<QComboBox>(w.get(), "cmbModel")->currentIndex(), 0);
    }
  }

  void parameterBounds() {
    WriteFile(Ini(), "[Params]\nContextSize=200000\nThreads=500\nTemperature=0.5\n");
    auto w = NewWindow();
    QCOMPARE(Find<QSpinBox>(w.get(), "seContextSize")->value(), 131072);
    QCOMPARE(Find<QSpinBox>(w.get(), "seThreads")->value(), 128);
    QTRY_VERIFY_WITH_TIMEOUT(w->Hardware(), 10000);
    const int threads = std::min(128, 2 * LogicalProcessorCount());
    QCOMPARE(Find<QSpinBox>(w.get(), "seThreads")->value(), threads);
    Find<QLineEdit>(w.get(), "edtTemperature")->setText("caldo");
    Find<QLineEdit>(w.get(), "edtTopP")->setText("0,5");  // either separator is read
    TypeIntoSpin(Find<QSpinBox>(w.get(), "seBatchSize"), "");
    w->close();
    // Limits of the box and of this machine bound what is shown and typed; the stored values
    // the user did not touch stay as they were.
    const std::string text = ReadFile(Ini());
    QVERIFY(text.find("ContextSize=200000\n") != std::string::npos);
    QVERIFY(text.find("Threads=500\n") != std::string::npos);
    QVERIFY(text.find("Temperature=0.5\n") != std::string::npos);
    QVERIFY(text.find("TopP=0.5\n") != std::string::npos);
    QVERIFY(text.find("BatchSize=1\n") != std::string::npos);
  }

  void storedValuesBelowTheLeastContextAreRaisedAndTypedOnesAreSaved() {
    AddModel("a.gguf");
    InstallEngine();
    WriteFile(Ini(), PortSettings("ContextSize=100\nThreads=500\n"));
    auto w = NewWindow();
    QCOMPARE(Find<QSpinBox>(w.get(), "seContextSize")->value(), 256);
    QTRY_VERIFY_WITH_TIMEOUT(w->Hardware(), 10000);
    const int threads = std::min(128, 2 * LogicalProcessorCount());
    // The start uses what the fields show.
    Find<QPushButton>(w.get(), "btnStart")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!LogLines(*w).filter("Comando: ").isEmpty(), 10000);
    const QString command = LogLines(*w).filter("Comando: ").first();
    QVERIFY2(command.contains(" -c 256 -t " + QString::number(threads) + " "), qPrintable(command));
    Find<QPushButton>(w.get(), "btnStop")->click();
    // A value the user typed is his: saved as typed.
    TypeIntoSpin(Find<QSpinBox>(w.get(), "seThreads"), "3");
    w->close();
    const std::string text = ReadFile(Ini());
    QVERIFY(text.find("ContextSize=256\n") != std::string::npos);
    QVERIFY(text.find("Threads=3\n") != std::string::npos);
  }

  void typedValuesComeBackIntoRange_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("taken");
    QTest::newRow("GPU layers above") << "seGpuLayers"
                                      << "999" << 200;
    QTest::newRow("GPU layers negative is Auto") << "seGpuLayers"
                                                 << "-5" << -1;
    QTest::newRow("GPU layers typed Auto") << "seGpuLayers"
                                           << "auto" << -1;
    QTest::newRow("context negative is Auto") << "seContextSize"
                                              << "-3" << -1;
    QTest::newRow("context above") << "seContextSize"
                                   << "200000" << 131072;
    QTest::newRow("context below") << "seContextSize"
                                   << "100" << 256;
    // Capped at twice the detected threads once detection is done.
    QTest::newRow("threads") << "seThreads"
                             << "500" << std::min(500, 2 * LogicalProcessorCount());
    QTest::newRow("batch") << "seBatchSize"
                           << "10000" << 8192;
    QTest::newRow("top-k") << "seTopK"
                           << "5000" << 1000;
    QTest::newRow("port above") << "sePort"
                                << "70000" << 65535;
    QTest::newRow("port zero") << "sePort"
                               << "0" << 1;
    QTest::newRow("port in range") << "sePort"
                                   << "9123" << 9123;
    QTest::newRow("too long to read") << "sePort"
                                      << "99999999999999999999" << 65535;
  }

  // Every key typed is kept; leaving the box brings the number to the nearest bound, and that
  // number is what the start takes.
  void typedValuesComeBackIntoRange() {
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(int, taken);
    AddModel("a.gguf");
    auto w = NewWindow();
    QTRY_VERIFY_WITH_TIMEOUT(w->Hardware(), 10000);
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    auto* spin = Find<QSpinBox>(w.get(), box.toUtf8().constData());
    spin->setFocus();
    QTRY_VERIFY(spin->hasFocus());
    spin->selectAll();
    QTest::keyClicks(spin, typed);
    QCOMPARE(spin->text(), typed);
    QTest::mouseClick(Find<QPushButton>(w.get(), "btnStart"), Qt::LeftButton);
    QCOMPARE(spin->text(), taken == -1 ? QString("Auto") : QString::number(taken));
    QCOMPARE(spin->value(), taken);
    QCOMPARE(FDialogs->Messages.size(), 1);  // the engine is missing; the parameters are taken
    const TAppConfig& config = w->Config();
    const int read = box == "seGpuLayers"     ? config.GpuLayers
                     : box == "seContextSize" ? config.ContextSize
                     : box == "seThreads"     ? config.Threads
                     : box == "seBatchSize"   ? config.BatchSize
                     : box == "seTopK"        ? config.TopK
                                              : config.Port;
    QCOMPARE(read, taken);
  }

  // Keys that make no whole number are refused as they are typed.
  void onlyWholeNumbersCanBeTyped() {
    auto w = NewWindow();
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    auto* spin = Find<QSpinBox>(w.get(), "seThreads");
    spin->setFocus();
    QTRY_VERIFY(spin->hasFocus());
    spin->selectAll();
    QTest::keyClicks(spin, "1a2.5-");
    QCOMPARE(spin->text(), QString("125"));
    // A lone sign is no number: the box comes back to its minimum.
    spin->selectAll();
    QTest::keyClicks(spin, "-");
    QCOMPARE(spin->text(), QString("-"));
    Find<QLineEdit>(w.get(), "edtHost")->setFocus();
    QTRY_VERIFY(!spin->hasFocus());
    QCOMPARE(spin->value(), 1);
    QCOMPARE(spin->text(), QString("1"));
  }

  void commaSeparatorInTheFields() {
    SetDecimalSeparator(',');
    auto w = NewWindow();
    QCOMPARE(Find<QLineEdit>(w.get(), "edtTemperature")->text(), QString("0,8"));
    Find<QLineEdit>(w.get(), "edtTemperature")->setText("0,65");
    w.reset();
    // The file keeps one form whatever the desktop's language.
    QVERIFY(ReadFile(Ini()).find("Temperature=0.65\n") != std::string::npos);
  }

  void settingsErrorsStillOpenTheWindow() {
    WriteFile(Ini(), "[Paths]\nModelsFolder=/a\x02z\n[Params]\nPort=9000\n");
    auto w = NewWindow();
    QCOMPARE(FDialogs->Messages, QStringList{"Invalid characters in path"});
    QCOMPARE(FDialogs->Errors, FDialogs->Messages);
    // Only the bad key is lost.
    QCOMPARE(Find<QSpinBox>(w.get(), "sePort")->value(), 9000);
    // ROCm and OpenVINO builds exist for Linux x64 only.
    QCOMPARE(Find<QComboBox>(w.get(), "cmbBackendMain")->count(),
             BackendOffered(TLlamaBackend::lbRocm) ? 5 : 3);
  }

  void changeModelFolder() {
    WriteFile(Program() + "other/m.gguf", "x");
    auto w = NewWindow();
    FDialogs->Folders.push_back(QString::fromStdString(Program() + "other"));
    Find<QPushButton>(w.get(), "btnChangeModelFolder")->click();
    QCOMPARE(FDialogs->FolderTitles, QStringList{"Seleziona la cartella dei modelli GGUF"});
    QCOMPARE(Find<QComboBox>(w.get(), "cmbModel")->count(), 1);
    // Cancelled: nothing changes.
    Find<QPushButton>(w.get(), "btnChangeModelFolder")->click();
    QCOMPARE(Find<QComboBox>(w.get(), "cmbModel")->count(), 1);
    w.reset();
    QVERIFY(ReadFile(Ini()).find("ModelsFolder=other\n") != std::string::npos);
  }

  void startRefusals() {
    {
      auto w = NewWindow();
      Find<QSpinBox>(w.get(), "sePort")->setValue(9999);
      Find<QPushButton>(w.get(), "btnStart")->click();
      QCOMPARE(FDialogs->Messages, QStringList{"Seleziona prima un modello dalla lista."});
      QVERIFY(FDialogs->Errors.isEmpty());  // a hint, not an error
      QCOMPARE(w->Config().Port, 8080);     // parameters not taken
    }
    FDialogs->Messages.clear();
    AddModel("a.gguf");
    {
      auto w = NewWindow();
      Find<QSpinBox>(w.get(), "sePort")->setValue(9999);
      Find<QPushButton>(w.get(), "btnStart")->click();
      QCOMPARE(FDialogs->Messages,
               QStringList{"Il motore del backend selezionato non è installato. Usa "
                           "\"Scarica Moduli...\" per scaricarlo."});
      QCOMPARE(FDialogs->Errors, FDialogs->Messages);
      QCOMPARE(w->Config().Port, 9999);
      // The model shown is the one remembered, started or not.
      QCOMPARE(w->Config().LastModelPath, Program() + "models/a.gguf");
    }
    InstallEngine();
    {
      auto w = NewWindow();
      fs::remove(Program() + "models/a.gguf");
      Find<QPushButton>(w.get(), "btnStart")->click();
      QCOMPARE(LogLines(*w), QStringList{QString::fromStdString(
                                 "Errore: modello non trovato: " + Program() + "models/a.gguf")});
      QCOMPARE(w->Config().LastModelPath, Program() + "models/a.gguf");
    }
  }

  void wholeRunAgainstTheServer() {
    AddModel("a.gguf");
    InstallEngine();
    const int port = Port();
    WriteFile(Ini(), PortSettings());
    const std::string readyFile = FDir->Path() + "ready";
    qputenv("FAKE_LLAMA_READY_FILE", readyFile.c_str());
    const std::string hits = FDir->Path() + "health-hits";
    WriteFile(hits, "");
    qputenv("FAKE_LLAMA_HEALTH_HITS_FILE", hits.c_str());
    qputenv("FAKE_LLAMA_STDOUT", "prima riga\nseconda riga");
    auto w = NewWindow();
    auto* start = Find<QPushButton>(w.get(), "btnStart");
    auto* stop = Find<QPushButton>(w.get(), "btnStop");
    auto* browser = Find<QPushButton>(w.get(), "btnOpenBrowser");
    start->click();
    QVERIFY(!start->isEnabled());
    QVERIFY(stop->isEnabled());
    QVERIFY(LogLines(*w).first().startsWith("Comando: \"" + QString::fromStdString(Program())));
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(*w).contains("seconda riga"), 10000);
    QCOMPARE(LogLines(*w).indexOf("prima riga") + 1, LogLines(*w).indexOf("seconda riga"));

    // Not ready while /health answers 503; the host typed now is not used until the next start.
    Find<QLineEdit>(w.get(), "edtHost")->setText("127.0.0.2");
    // Two ticks probe and get 503.
    const auto probes = [&] {
      const std::string text = ReadFile(hits);
      return std::count(text.begin(), text.end(), '\n');
    };
    QTRY_VERIFY_WITH_TIMEOUT(probes() >= 2, 10000);
    QCOMPARE(ReadFile(hits).find("200"), std::string::npos);
    QVERIFY(!browser->isEnabled());
    WriteFile(readyFile, "");
    QTRY_VERIFY_WITH_TIMEOUT(browser->isEnabled(), 10000);
    browser->click();
    QCOMPARE(FDialogs->Urls, QStringList{QString("http://127.0.0.1:%1/").arg(port)});

    stop->click();
    QCOMPARE(LogLines(*w).last(), QString("Server fermato."));
    QVERIFY(start->isEnabled());
    QVERIFY(!stop->isEnabled());
    QVERIFY(!browser->isEnabled());
  }

  void serverThatEndsByItself() {
    AddModel("a.gguf");
    InstallEngine();
    WriteFile(Ini(), PortSettings());
    qputenv("FAKE_LLAMA_EXIT_AFTER_MS", "200");
    qputenv("FAKE_LLAMA_STDOUT", "ultima riga");
    auto w = NewWindow();
    Find<QPushButton>(w.get(), "btnStart")->click();
    // Not asked for: explained in a message, whose summary also ends the log.
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Errors.size(), 1, 10000);
    const QStringList lines = LogLines(*w);
    QVERIFY(lines.last().startsWith("Il server si è arrestato"));
    QVERIFY(FDialogs->Errors[0].startsWith(lines.last()));
    QVERIFY(FDialogs->Errors[0].contains("ultima riga"));
    // One line says how it ended: no stop the user did not ask for, no second account.
    QCOMPARE(lines[lines.size() - 2], QString("ultima riga"));
    QCOMPARE(lines.count("Server fermato."), 0);
    QCOMPARE(lines.filter("arrestato").size(), 1);
    QVERIFY(Find<QPushButton>(w.get(), "btnStart")->isEnabled());
    QVERIFY(!Find<QPushButton>(w.get(), "btnStop")->isEnabled());
    QVERIFY(!Find<QPushButton>(w.get(), "btnOpenBrowser")->isEnabled());
  }

  void closingWhileRunningStopsBeforeSaving() {
    AddModel("a.gguf");
    InstallEngine();
    WriteFile(Ini(), PortSettings());
    const std::string info = FDir->Path() + "info";
    qputenv("FAKE_LLAMA_INFO_FILE", info.c_str());
    auto w = NewWindow();
    Find<QPushButton>(w.get(), "btnStart")->click();
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(info), 10000);
    qunsetenv("FAKE_LLAMA_INFO_FILE");
    const std::string pidLine = ReadFile(info).substr(0, ReadFile(info).find('\n'));
    const pid_t pid = std::stoi(pidLine.substr(pidLine.find('=') + 1));
    // A probe may be in flight; its late result must be dropped.
    QTRY_VERIFY_WITH_TIMEOUT(!LogLines(*w).isEmpty(), 5000);
    // Closing stops a server other programs may use: asked first, No keeps all running.
    w->close();
    QCOMPARE(FDialogs->Questions.size(), 1);
    QVERIFY(::kill(pid, 0) == 0);
    QVERIFY(Find<QPushButton>(w.get(), "btnStop")->isEnabled());
    FDialogs->Answers = {true};
    w->close();
    QCOMPARE(FDialogs->Questions.size(), 2);
    QCOMPARE(LogLines(*w).last(), QString("Server fermato."));
    QVERIFY(::kill(pid, 0) != 0);  // gone (and reaped) before the settings were written
    QVERIFY(ReadFile(Ini()).find("LastModelPath=" + Program() + "models/a.gguf") !=
            std::string::npos);
    w.reset();
    // A probe result arriving now finds the window gone.
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 10000);
    RunPendingUi();
  }

  void windowAnswersWhileDetectionIsStuck() {
    // An nvidia-smi first on PATH that says it has started and then hangs.
    const std::string tools = FDir->Path() + "tools/";
    const std::string started = FDir->Path() + "smi-started";
    WriteFile(tools + "nvidia-smi", "#!/bin/sh\n: > '" + started + "'\nexec sleep 30\n");
    fs::permissions(tools + "nvidia-smi", fs::perms::owner_all);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(tools) + ":" + path);
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
    THardwareDetectOptions hardware = BareMachine(*FDir);
    hardware.NvidiaSmi = "nvidia-smi";
    hardware.NvidiaSmiTimeout = std::chrono::milliseconds(1500);
    AddModel("a.gguf");

    TfrmMain w(Program(), hardware);
    w.show();
    QVERIFY(w.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(started), 10000);
    // Detection hangs in the tool; the window shows so and goes on answering.
    QCOMPARE(Find<QLabel>(&w, "lblCpu")->text(), QString("CPU: Rilevamento in corso..."));
    QCOMPARE(Find<QLabel>(&w, "lblGpu")->text(), QString("GPU: Rilevamento in corso..."));
    QCOMPARE(Find<QLabel>(&w, "lblVulkan")->text(), QString("Vulkan: Rilevamento in corso..."));
    QVERIFY(!w.Hardware());
    AddModel("b.gguf");
    Find<QPushButton>(&w, "btnRefreshModels")->click();
    QCOMPARE(Find<QComboBox>(&w, "cmbModel")->count(), 2);
    Find<QComboBox>(&w, "cmbBackendMain")->setCurrentIndex(2);
    QCOMPARE(Find<QLabel>(&w, "lblBackendStatus")->text(),
             QString("Backend \"Vulkan\" NON installato. Usa \"Scarica Moduli...\""));

    // The tool is given up at its limit; the labels then show what was found.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(&w, "lblGpu")->text(), QString("GPU: nessuna rilevata"),
                              20000);
    QCOMPARE(Find<QLabel>(&w, "lblCpu")->text(),
             QString("CPU: %1 thread disponibili").arg(LogicalProcessorCount()));
    QCOMPARE(Find<QLabel>(&w, "lblVulkan")->text(), QString("Vulkan: non disponibile"));
    QVERIFY(w.Hardware());
    QVERIFY(!w.Hardware()->HasNvidiaGpu);
    w.close();
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_test.moc"
