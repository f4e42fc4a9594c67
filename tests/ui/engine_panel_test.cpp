// The engine half of the download window against the fake GitHub: the installed build said
// before any lookup, the release chosen for the selected backend, the installed build
// beside the one on offer, the swap back to the previous build, the question when the
// running server's engine would change, and the build named in the main window.

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "DownloadWindowFixture.h"
#include "fakes/lib/ArchiveBuilder.h"
#include "fakes/lib/FakeHub.h"
#include "remote/uEngineRecord.h"
#include "ui/uDownload.h"
#include "ui/uEnginePanel.h"
#include "ui/uMain.h"

namespace fs = std::filesystem;

namespace {

const char* const kReleases = "/repos/ggml-org/llama.cpp/releases";
const char* const kRunningQuestion =
    "Il server è in esecuzione con questo motore. Verrà usata la nuova versione al prossimo "
    "avvio. Continuare?";
// The question names both builds, the one that comes back first.
QString RestoreQuestion(const char* previous, const char* current) {
  return QString(
             "Ripristinare la build precedente %1 del motore CPU? La build attuale %2 "
             "diventerà la versione precedente.")
      .arg(previous, current);
}
const QString kRestoreQuestion = RestoreQuestion("b4300", "b4321");

std::string CpuArchive(const std::string& tag) { return "llama-" + tag + "-bin-ubuntu-x64.tar.gz"; }
std::string VulkanArchive(const std::string& tag) {
  return "llama-" + tag + "-bin-ubuntu-vulkan-x64.tar.gz";
}

}  // namespace

class EnginePanelTest : public QObject, protected TDownloadWindowFixture {
  Q_OBJECT

 private:
  std::string Bin() const { return Program() + "bin/"; }

  // Once the model list the window asks for at opening has come, so its log lines cannot
  // fall among the ones a test looks at.
  std::unique_ptr<TfrmDownload> Open() {
    auto w = std::make_unique<TfrmDownload>(nullptr, FConfig.get(), THardwareInfo{});
    w->show();
    [&] { QTRY_VERIFY_WITH_TIMEOUT(LogLines(*w).contains("Trovati 0 repository."), 10000); }();
    return w;
  }
  // `size`: what the release lists, which the installation checks the archive against.
  TFakeAsset Asset(const std::string& name, int64_t size = 1048576) {
    return {name, FHub->Url("/dl/" + name), size};
  }

  // An engine build as an installation leaves it: the server and its record.
  void PlaceBuild(const std::string& folder, const std::string& tag) {
    fs::create_directories(folder);
    WriteFile(folder + "/llama-server", "#!/bin/sh\necho 'version: 1 (x)'\n");
    fs::permissions(folder + "/llama-server", fs::perms::owner_all);
    WriteEngineRecord(folder, {tag, CpuArchive(tag), std::string(64, 'a'), "version: 1 (x)",
                               "2026-12-01T00:00:00Z"});
  }
  static std::string TagOf(const std::string& folder) {
    const auto record = ReadEngineRecord(folder);
    return record ? record->Tag : "(none)";
  }

  static bool FetchRelease(TfrmDownload& w) {
    Find<QPushButton>(&w, "btnFetchRelease")->click();
    return QTest::qWaitFor([&] { return Find<QPushButton>(&w, "btnFetchRelease")->isEnabled(); },
                           10000);
  }
  static void Choose(TfrmDownload& w, int backend) {
    Find<QComboBox>(&w, "cmbBackend")->setCurrentIndex(backend);
  }

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }

  void init() {
    SetUpFixture();
    FHub->ServeJson("/api/models", HfModelsJson({}));
  }
  void cleanup() { TearDownFixture(); }

  void olderReleaseWithTheBackendIsTakenBesideTheInstalledBuild() {
    // The newest release lacks the Vulkan archive; the one before has it.
    FHub->ServeJson(
        kReleases,
        ReleaseListJson({{"b4322", {Asset(CpuArchive("b4322"))}},
                         {"b4321", {Asset(CpuArchive("b4321")), Asset(VulkanArchive("b4321"))}}}));
    PlaceBuild(Bin() + "vulkan", "b4300");
    auto w = Open();
    Choose(*w, 2);
    QVERIFY(FetchRelease(*w));
    QCOMPARE(LogLines(*w).mid(LogLines(*w).size() - 3),
             (QStringList{"b4322 non contiene l'archivio \"bin-ubuntu-vulkan-x64\"; uso b4321.",
                          Q("Scelta la release b4321: " + VulkanArchive("b4321") + "."),
                          "Installata: b4300 — Disponibile: b4321"}));
    QCOMPARE(Find<QLabel>(w.get(), "lblUpdateInfo")->text(),
             QString("Installata: b4300 — Disponibile: b4321"));
    QCOMPARE(Find<QLabel>(w.get(), "lblAssetInfo")->text(),
             Q("Trovato: " + VulkanArchive("b4321") + " (1.0 MB)"));
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QVERIFY(!Find<QLabel>(w.get(), "lblReleaseProblem")->isVisible());

    // The same build installed: up to date.
    PlaceBuild(Bin() + "vulkan", "b4321");
    QVERIFY(FetchRelease(*w));
    QCOMPARE(Find<QLabel>(w.get(), "lblUpdateInfo")->text(),
             QString("Installata: b4321 — aggiornata"));
  }

  // Before any lookup the window says what is installed for the chosen backend, as
  // every new opening finds it.
  void openingShowsTheInstalledBuild() {
    PlaceBuild(Bin() + "cpu", "b4321");
    const QString more = " \"Cerca ultima release\" cerca una versione più recente.";
    {
      auto w = Open();
      auto* info = Find<QLabel>(w.get(), "lblAssetInfo");
      QTRY_COMPARE_WITH_TIMEOUT(info->text(), "Motore installato: b4321." + more, 10000);
      Choose(*w, 2);
      QTRY_COMPARE_WITH_TIMEOUT(
          info->text(),
          QString("Motore non installato. Premi \"Cerca ultima release\" per trovarlo."), 10000);
      // Placed by hand: no record to name the build.
      fs::create_directories(Bin() + "vulkan");
      WriteFile(Bin() + "vulkan/llama-server", "#!/bin/sh\n");
      Choose(*w, 0);
      Choose(*w, 2);
      QTRY_COMPARE_WITH_TIMEOUT(info->text(), "Motore installato (versione sconosciuta)." + more,
                                10000);
      QVERIFY(!Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    }
    // A build installed meanwhile shows at the next opening.
    PlaceBuild(Bin() + "cpu", "b4400");
    auto w = Open();
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(w.get(), "lblAssetInfo")->text(),
                              "Motore installato: b4400." + more, 10000);
  }

  void cudaOnLinuxIsAnsweredInTheWindow() {
    FHub->ServeJson(
        kReleases,
        ReleaseListJson({{"b4322", {Asset(CpuArchive("b4322"))}},
                         {"b4321", {Asset(CpuArchive("b4321")), Asset(VulkanArchive("b4321"))}}}));
    auto w = Open();
    Choose(*w, 1);
    QVERIFY(FetchRelease(*w));
    auto* problem = Find<QLabel>(w.get(), "lblReleaseProblem");
    QVERIFY(problem->isVisible());
    QCOMPARE(problem->text(),
             QString("Nessuna delle ultime 2 release di llama.cpp contiene il motore CUDA per "
                     "Linux (archivio \"bin-ubuntu-cuda\").\nPer Linux llama.cpp non pubblica "
                     "build CUDA: con una GPU NVIDIA usa il backend Vulkan."));
    QVERIFY(!Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QCOMPARE(Find<QLabel>(w.get(), "lblUpdateInfo")->text(), QString());
  }

  void rollbackSwapsAndSwapsBackAfterYes() {
    PlaceBuild(Bin() + "cpu", "b4321");
    PlaceBuild(Bin() + "cpu.previous", "b4300");
    auto w = Open();
    auto* restore = Find<QPushButton>(w.get(), "btnRestorePrevious");
    QCOMPARE(restore->text(), QString("Ripris&tina precedente"));
    QVERIFY(restore->isEnabled());
    // No previous Vulkan build: nothing to restore there.
    Choose(*w, 2);
    QVERIFY(!restore->isEnabled());
    Choose(*w, 0);
    QVERIFY(restore->isEnabled());

    // No: nothing moves.
    restore->click();
    QCOMPARE(FDialogs->Questions, QStringList{kRestoreQuestion});
    QCOMPARE(TagOf(Bin() + "cpu"), std::string("b4321"));

    const QString done = "Ripristinata la build b4300 del motore CPU.";
    FDialogs->Answers = {true};
    restore->click();
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{done}, 10000);
    QCOMPARE(TagOf(Bin() + "cpu"), std::string("b4300"));
    QCOMPARE(TagOf(Bin() + "cpu.previous"), std::string("b4321"));
    QVERIFY(restore->isEnabled());

    FDialogs->Answers = {true};
    restore->click();
    const QString back = "Ripristinata la build b4321 del motore CPU.";
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, (QStringList{done, back}), 10000);
    QCOMPARE(FDialogs->Questions.last(), RestoreQuestion("b4321", "b4300"));
    QCOMPARE(TagOf(Bin() + "cpu"), std::string("b4321"));
    QCOMPARE(TagOf(Bin() + "cpu.previous"), std::string("b4300"));
    QVERIFY(FDialogs->Errors.isEmpty());

    // The previous build gone behind the window's back: the failure is said, nothing moves.
    fs::remove_all(Bin() + "cpu.previous");
    FDialogs->Answers = {true};
    restore->click();
    const QString failed =
        "Ripristino non riuscito: Nessuna versione precedente del motore cpu da ripristinare.";
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Errors, QStringList{failed}, 10000);
    QCOMPARE(LogLines(*w).last(), failed);
    QCOMPARE(TagOf(Bin() + "cpu"), std::string("b4321"));
    QVERIFY(!restore->isEnabled());
  }

  void installationShowsItsProgressAndAnnullaStopsIt() {
    const std::string archive = CpuArchive("b4400");
    TFakeReply slow;
    slow.GeneratedSize = 64LL << 20;  // far longer than the test
    slow.ChunkSize = 32 * 1024;
    slow.ChunkDelay = std::chrono::milliseconds(10);
    FHub->Serve("/dl/" + archive, slow);
    FHub->ServeJson(kReleases, ReleaseListJson({{"b4400", {Asset(archive, slow.GeneratedSize)}}}));
    PlaceBuild(Bin() + "cpu", "b4321");
    auto w = Open();
    QVERIFY(FetchRelease(*w));
    auto* line = Find<QLabel>(w.get(), "lblBinProgress");
    auto* cancel = Find<QPushButton>(w.get(), "btnBinCancel");
    QCOMPARE(cancel->text(), QString("A&nnulla"));
    QVERIFY(!cancel->isEnabled());

    Find<QPushButton>(w.get(), "btnDownloadBin")->click();
    QVERIFY(cancel->isEnabled());
    static const QRegularExpression progress(
        QString::fromUtf8("^\\d+% — \\d+(\\.\\d)? (KB|MB) di 64\\.0 MB — .*/s — .* rimanenti$"));
    QTRY_VERIFY2_WITH_TIMEOUT(progress.match(line->text()).hasMatch(), qPrintable(line->text()),
                              20000);

    cancel->click();
    QVERIFY(!cancel->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(*w).last(), QString("Download annullato."), 20000);
    QVERIFY(FDialogs->Messages.isEmpty());
    QVERIFY(FDialogs->Errors.isEmpty());
    QCOMPARE(line->text(), QString());
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QCOMPARE(TagOf(Bin() + "cpu"), std::string("b4321"));
    QVERIFY(!fs::exists(Bin() + ".cpu.new"));
  }

  void runningServerIsAskedAbout() {
    const std::string archive = CpuArchive("b4400");
    const std::string built = Program() + "engine.tar.gz";
    WriteArchive(built, TArchiveFormat::TarGz,
                 {TArchiveItem::Folder("llama-b4400"),
                  TArchiveItem::File("llama-b4400/llama-server",
                                     "#!/bin/sh\necho 'version: 4400 (abc)'\n", 0755)});
    FHub->ServeFile("/dl/" + archive, ReadFile(built));
    FHub->ServeJson(kReleases,
                    ReleaseListJson({{"b4400", {Asset(archive, fs::file_size(built))}}}));
    PlaceBuild(Bin() + "cpu", "b4321");
    PlaceBuild(Bin() + "cpu.previous", "b4300");
    PlaceBuild(Bin() + "vulkan", "b4321");

    auto w = Open();
    std::string running = Bin() + "vulkan/llama-server";
    w->SetRunningServer([&running] { return running; });
    QVERIFY(FetchRelease(*w));

    // Another backend's server runs: no question about it.
    FDialogs->Answers = {false};
    Find<QPushButton>(w.get(), "btnRestorePrevious")->click();
    QCOMPARE(FDialogs->Questions, QStringList{kRestoreQuestion});

    // This backend's server runs: No leaves everything as it was.
    running = Bin() + "cpu/llama-server";
    FDialogs->Questions.clear();
    FDialogs->Answers = {false};
    Find<QPushButton>(w.get(), "btnDownloadBin")->click();
    QCOMPARE(FDialogs->Questions, QStringList{kRunningQuestion});
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QCOMPARE(ActiveWorkers(), 0);
    QCOMPARE(FHub->RequestCount("/dl/" + archive), std::size_t(0));
    FDialogs->Questions.clear();
    FDialogs->Answers = {true, false};
    Find<QPushButton>(w.get(), "btnRestorePrevious")->click();
    QCOMPARE(FDialogs->Questions, (QStringList{kRestoreQuestion, kRunningQuestion}));
    QCOMPARE(ActiveWorkers(), 0);
    QCOMPARE(TagOf(Bin() + "cpu"), std::string("b4321"));
    QCOMPARE(TagOf(Bin() + "cpu.previous"), std::string("b4300"));

    // Yes: installed; the running server's build becomes the previous one.
    FDialogs->Questions.clear();
    FDialogs->Answers = {true};
    Find<QPushButton>(w.get(), "btnDownloadBin")->click();
    QTRY_COMPARE_WITH_TIMEOUT(
        FDialogs->Messages, QStringList{"Download e installazione completati per il backend CPU."},
        20000);
    QCOMPARE(FDialogs->Questions, QStringList{kRunningQuestion});
    QCOMPARE(TagOf(Bin() + "cpu"), std::string("b4400"));
    QCOMPARE(TagOf(Bin() + "cpu.previous"), std::string("b4321"));
    QCOMPARE(Find<QLabel>(w.get(), "lblUpdateInfo")->text(),
             QString("Installata: b4400 — aggiornata"));
  }

  void mainWindowNamesTheInstalledBuild() {
    PlaceBuild(Bin() + "cpu", "b4321");
    // Placed by hand: no record, the build comes from --version.
    fs::create_directories(Bin() + "vulkan");
    fs::copy_file(TOVIMERE_FAKE_LLAMA_SERVER, Bin() + "vulkan/llama-server");
    TfrmMain main(Program(), BareMachine(*FDir));
    main.show();
    auto* status = Find<QLabel>(&main, "lblBackendStatus");
    QTRY_COMPARE_WITH_TIMEOUT(status->text(),
                              Q("Backend \"CPU\" installato (b4321) in: " + Bin() + "cpu"), 10000);
    Find<QComboBox>(&main, "cmbBackendMain")->setCurrentIndex(2);
    QTRY_COMPARE_WITH_TIMEOUT(
        status->text(),
        Q("Backend \"Vulkan\" installato (build 4321, fa4e5e7) in: " + Bin() + "vulkan"), 10000);
    // Nothing answers --version: an unknown build. Put in place by a rename, as an
    // installation does: the old one may still be running for its device list or --help.
    WriteFile(Bin() + "vulkan/llama-server.new", "#!/bin/sh\nexit 1\n");
    fs::permissions(Bin() + "vulkan/llama-server.new", fs::perms::owner_all);
    fs::rename(Bin() + "vulkan/llama-server.new", Bin() + "vulkan/llama-server");
    Find<QComboBox>(&main, "cmbBackendMain")->setCurrentIndex(0);
    Find<QComboBox>(&main, "cmbBackendMain")->setCurrentIndex(2);
    QTRY_COMPARE_WITH_TIMEOUT(
        status->text(),
        Q("Backend \"Vulkan\" installato (versione sconosciuta) in: " + Bin() + "vulkan"), 10000);
    // The bare machine: the CPU, and why.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(&main, "lblBackendRecommend")->text(),
                              QString("Consigliato: CPU (nessuna GPU utilizzabile)"), 10000);
  }

  void versionOfAnEngineWithoutRecordIsAskedOnce() {
    PlaceBuild(Bin() + "cpu", "b4321");
    const std::string asked = Program() + "asked";
    fs::create_directories(Bin() + "vulkan");
    WriteFile(Bin() + "vulkan/llama-server",
              "#!/bin/sh\necho \"$1\" >> '" + asked + "'\necho 'version: 77 (abc)' >&2\n");
    fs::permissions(Bin() + "vulkan/llama-server", fs::perms::owner_all);
    TfrmMain main(Program(), BareMachine(*FDir));
    main.show();
    auto* status = Find<QLabel>(&main, "lblBackendStatus");
    auto* backend = Find<QComboBox>(&main, "cmbBackendMain");
    const QString vulkan =
        Q("Backend \"Vulkan\" installato (build 77, abc) in: " + Bin() + "vulkan");
    for (int round = 0; round < 3; ++round) {
      backend->setCurrentIndex(2);
      QTRY_COMPARE_WITH_TIMEOUT(status->text(), vulkan, 10000);
      backend->setCurrentIndex(0);
      QTRY_VERIFY_WITH_TIMEOUT(status->text().contains("(b4321)"), 10000);
    }
    // Once for its build, once for its devices and once for its abilities, whatever the
    // rounds.
    const std::string lines = ReadFile(asked);
    QCOMPARE(std::count(lines.begin(), lines.end(), '\n'), 3);
    QVERIFY(lines.find("--version\n") != std::string::npos);
    QVERIFY(lines.find("--list-devices\n") != std::string::npos);
    QVERIFY(lines.find("--help\n") != std::string::npos);
  }
};

QTEST_MAIN(EnginePanelTest)
#include "engine_panel_test.moc"
