// The download window against loopback fakes of GitHub and Hugging Face: opening with the
// recommendation and the popular list, searching, listing a repository, failures said in
// the window, the keyboard alone, downloading a model, installing an engine, closing
// during a download, and the way in from the main window.

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "DownloadWindowFixture.h"
#include "core/uNumberFormat.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "ui/uBackendChoice.h"
#include "ui/uDownload.h"
#include "ui/uMain.h"
#include "ui/uProgressBar.h"

namespace fs = std::filesystem;

namespace {

// The request path the fake GitHub answers with the release list. The first lookup is expected to
// ask it with "?per_page=30&page=1" appended.
const char* const kReleases = "/repos/ggml-org/llama.cpp/releases";
const char* const kSearch = "/api/models";
// The listing path of the example repository. init() serves it before every test, and ServeModel
// serves it again so the listed size matches the bytes that are sent.
const char* const kTree = "/api/models/acme/Example-7B-GGUF/tree/main";
// Where the first listed file, "Q4_K_M/Example-7B-Q4_K_M.gguf", is fetched from. The window saves
// it flat as ModelFile(), without the "Q4_K_M" folder.
const char* const kModelPath = "/acme/Example-7B-GGUF/resolve/main/Q4_K_M/Example-7B-Q4_K_M.gguf";
// Only the CPU and CUDA archive names are ever served with real bytes. The cudart name stands
// beside them in a release to show how runtime packages are listed.
const char* const kCpuArchive = "llama-b4321-bin-ubuntu-x64.tar.gz";
const char* const kCudaArchive = "llama-b4321-bin-ubuntu-cuda-13.3-x64.tar.gz";
const char* const kCudart124 = "cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz";
// The log line expected after the installed server is checked. The default script written by
// EngineArchive prints exactly "version: 4321 (abc123)".
const QString kVerified = "Motore verificato: version: 4321 (abc123)";
// Logged when a CUDA archive is installed from a release that lists no cudart asset.
const char* const kCudartWarning =
    "Attenzione: pacchetto runtime CUDA (cudart) non trovato tra gli asset. Potrebbe essere "
    "necessario installarlo manualmente.";

// Each entry holds a name, a download count and a like count, as the row checks show: 2345678
// becomes "2.3M" and 1234 becomes "1.2K". The list is padded to 20 entries to match "limit=20" in
// the popular request.
std::vector<TFakeModel> PopularModels() {
  std::vector<TFakeModel> models = {{"acme/Example-7B-GGUF", 2345678, 1234},
                                    {"acme/example-1.5b-chat", 15678, 999},
                                    {"acme/tiny-model-GGUF", 999, 0}};
  // Starts at 3, after the three named repositories, so it adds "org/model-3-GGUF" through
  // "org/model-19-GGUF". That is 17 filler entries with 97 down to 81 downloads and one like each.
  for (int i = static_cast<int>(models.size()); i < 20; ++i)
    models.push_back({"org/model-" + std::to_string(i) + "-GGUF", 100 - i, 1});
  return models;
}

// Logged for every download the window cannot check, because the fakes publish no SHA-256 for
// anything.
const QString kNotVerified = "Il file non può essere verificato: nessun SHA-256 pubblicato.";
// What lblAssetInfo reads when nothing is installed and no usable asset has been found.
const QString kNotInstalled = "Motore non installato. Premi \"Cerca ultima release\" per trovarlo.";

// `modelSize`: what the repository lists for the first file.
std::string ExampleTree(int64_t modelSize = 4683072000) {
  // Two .gguf files, a README and a directory, of which the listing keeps only the two .gguf
  // files. The default 4683072000 bytes shows as "4.36 GB" (4683072000 / 1073741824 ≈ 4.361), and
  // 734003200 = 700 × 1048576 shows as "700 MB".
  return HfTreeJson({{"file", "Q4_K_M/Example-7B-Q4_K_M.gguf", modelSize},
                     {"file", "example-7b.q8_0.gguf", 734003200},
                     {"file", "README.md", 10},
                     {"directory", "Q4_K_M", 0}});
}

// Runs a program from its argument vector and waits for it; true on exit status 0.
bool Run(const std::vector<std::string>& argv) {
  // Fails when the child cannot be spawned or is still running after 30 seconds; otherwise only a
  // zero exit code counts.
  auto child = TChildProcess::Spawn({argv, {}, true});
  if (!child || !child->WaitFor(std::chrono::seconds(30))) return false;
  return child->ExitCode() == 0;
}

}  // namespace

// Each private slot is one QtTest case. The fixture supplies the fake hub (FHub), the recorded
// dialogs (FDialogs), the configuration, the program folder and the queue of UI steps that workers
// post.
class DownloadWindowTest : public QObject, protected TDownloadWindowFixture {
  Q_OBJECT

 private:
  std::unique_ptr<TTempDir> FTmpRoot;  // the process's temporary folder during the tests
  // Gives each EngineArchive call its own stage folder, so two archives built in one test never
  // share files.
  int FArchives = 0;

  // initTestCase points TMPDIR here, so the tests can see what the window leaves in its temporary
  // folder.
  std::string Tmp() const { return FTmpRoot->Path() + "tmp/"; }

  // The window as the main window opens it, after a detection that found `hardware`.
  std::unique_ptr<TfrmDownload> Open(
      const std::optional<THardwareInfo>& hardware = THardwareInfo{}) {
    // No parent window. A default THardwareInfo stands for a finished detection that found
    // nothing, which makes CPU the recommendation; std::nullopt stands for a detection still
    // running.
    auto w = std::make_unique<TfrmDownload>(nullptr, FConfig.get(), hardware);
    w->show();
    return w;
  }

  // Each "done" check reads its button, which the window disables while the matching request runs
  // and re-enables when the answer is in.
  static bool SearchDone(TfrmDownload& w) {
    return Find<QPushButton>(&w, "btnHfSearch")->isEnabled();
  }
  static bool LookupDone(TfrmDownload& w) {
    return Find<QPushButton>(&w, "btnFetchRelease")->isEnabled();
  }
  static bool ListingDone(TfrmDownload& w) {
    return Find<QPushButton>(&w, "btnFetchHf")->isEnabled();
  }
  // Asks for the latest release and waits for the answer.
  static bool FetchRelease(TfrmDownload& w) {
    Find<QPushButton>(&w, "btnFetchRelease")->click();
    // Returns false after 10 seconds without an answer, so callers wrap it in QVERIFY.
    return QTest::qWaitFor([&] { return LookupDone(w); }, 10000);
  }
  // Lists the repository in edtHfRepo and waits for the answer.
  static bool FetchFiles(TfrmDownload& w) {
    Find<QPushButton>(&w, "btnFetchHf")->click();
    return QTest::qWaitFor([&] { return ListingDone(w); }, 10000);
  }

  // The log's lines without their time stamps; a line without one is kept whole, so a
  // comparison shows it.
  static bool LogHas(TfrmDownload& w, const QString& line) { return LogLines(w).contains(line); }

  static QTableWidget* ListOf(TfrmDownload& w, const char* name) {
    return Find<QTableWidget>(&w, name);
  }
  // Every cell of the row must hold an item; a cell without one would be dereferenced as null.
  static QStringList Row(QTableWidget* list, int row) {
    QStringList cells;
    for (int c = 0; c < list->columnCount(); ++c) cells << list->item(row, c)->text();
    return cells;
  }
  static QStringList Headers(QTableWidget* list) {
    QStringList labels;
    for (int c = 0; c < list->columnCount(); ++c) labels << list->horizontalHeaderItem(c)->text();
    return labels;
  }
  // The centre of the row's first cell, used as a mouse target. The row must be visible in the
  // viewport for the click to land on it.
  static QPoint RowCenter(QTableWidget* list, int row) {
    return list->visualRect(list->model()->index(row, 0)).center();
  }

  // A llama.cpp-shaped .tar.gz: everything under one top folder, the server executable,
  // a shared library and its link.
  std::string EngineArchive(const std::string& top, const std::string& serverSource = {}) {
    // The stage folder sits under FDir, named stage1, stage2 and so on from FArchives.
    const std::string stage = *FDir / ("stage" + std::to_string(++FArchives)) + "/";
    fs::create_directories(stage + top);
    const std::string server = stage + top + "/llama-server";
    // The default script prints the version line that yields kVerified. The end-to-end test passes
    // a real fake server instead, so the main window can start it.
    if (serverSource.empty())
      WriteFile(server, "#!/bin/sh\necho 'version: 4321 (abc123)'\n");
    else
      fs::copy_file(serverSource, server);
    // The server gets rwxr-xr-x. The installation test checks that the extracted copy is still
    // executable.
    fs::permissions(server, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    WriteFile(stage + top + "/libggml-base.so.0", "library");
    // A relative link beside its target. The installation test checks that it arrives as a link
    // that still reads "libggml-base.so.0".
    fs::create_symlink("libggml-base.so.0", stage + top + "/libggml-base.so");
    const std::string out = stage + "out.tar.gz";
    // Packing from the stage folder puts everything under the single top folder. If bsdtar is
    // missing or fails, qFatal ends the whole run rather than just this case.
    if (!Run({"bsdtar", "-czf", out, "-C", stage, top})) qFatal("bsdtar failed");
    return ReadFile(out);
  }

  // The default size of 10485760 bytes is exactly 10 MB, shown as "10,0 MB" once the decimal
  // separator is a comma. The URL points at "/dl/<name>" on the fake hub.
  TFakeAsset Asset(const std::string& name, int64_t size = 10485760) {
    return {name, FHub->Url("/dl/" + name), size};
  }
  // A single release tagged b4321 that carries the given assets.
  void ServeRelease(const std::vector<TFakeAsset>& assets) {
    FHub->ServeJson(kReleases, ReleaseListJson({{"b4321", assets}}));
  }
  // Indices follow the combo's order: 0 is CPU, 1 is CUDA (NVIDIA) and 2 is Vulkan.
  void Choose(TfrmDownload& w, int backend) {
    Find<QComboBox>(&w, "cmbBackend")->setCurrentIndex(backend);
  }

  // The model's bytes, and the repository listing the size sent (the download checks it).
  void ServeModel(TFakeReply reply) {
    // A non-negative GeneratedSize means the fake sends that many generated bytes instead of Body.
    // The listing must state that same size, because the window checks the downloaded length
    // against it.
    const int64_t size =
        reply.GeneratedSize >= 0 ? reply.GeneratedSize : static_cast<int64_t>(reply.Body.size());
    FHub->ServeJson(kTree, ExampleTree(size));
    FHub->Serve(kModelPath, std::move(reply));
  }
  // Lists the example repository and selects its first file.
  void ListAndSelectModel(TfrmDownload& w) {
    // The listing keeps two rows, the .gguf files, and row 0 is the Q4_K_M file served at
    // kModelPath.
    Find<QLineEdit>(&w, "edtHfRepo")->setText("acme/Example-7B-GGUF");
    QVERIFY(FetchFiles(w));
    auto* files = ListOf(w, "lstHfFiles");
    QCOMPARE(files->rowCount(), 2);
    files->selectRow(0);
  }
  // The model is saved under "models/" by its bare file name.
  std::string ModelFile() const { return Program() + "models/Example-7B-Q4_K_M.gguf"; }

  // The partial files ("*.part") in `folder`.
  static QStringList PartialFiles(const std::string& folder) {
    QStringList found;
    // Uses the error_code overload, so a missing folder gives an empty list instead of throwing.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.path().extension() == ".part") found << Q(entry.path().filename().string());
    return found;
  }
  // What the window left in the temporary folder (the tests' own folders aside).
  QStringList TempLeftovers() const {
    QStringList found;
    // This iterator throws if Tmp() is missing, which initTestCase prevents by creating it.
    for (const auto& entry : fs::directory_iterator(Tmp())) {
      const std::string name = entry.path().filename().string();
      // Names beginning with "tovimere-test-" are skipped as the tests' own folders; anything else
      // counts as left behind by the window.
      if (name.rfind("tovimere-test-", 0) != 0) found << Q(name);
    }
    return found;
  }

 private slots:
  void initTestCase() {
    InstallUiQueueOnQt();
    FTmpRoot = std::make_unique<TTempDir>();
    fs::create_directories(Tmp());
    // Any temporary files the window makes under TMPDIR land in Tmp(), where TempLeftovers and the
    // archive checks look for them.
    qputenv("TMPDIR", QByteArray::fromStdString(Tmp()));
  }
  void cleanupTestCase() {
    qunsetenv("TMPDIR");
    // Releases the root folder once every case has run and TMPDIR is unset again.
    FTmpRoot.reset();
  }

  void init() {
    SetUpFixture();
    // Opening a window starts the popular search at once, so the list must be served before Open.
    // A test changes the answer by serving the path again.
    FHub->ServeJson(kSearch, HfModelsJson(PopularModels()));
    // Served again for every test with the default sizes; ServeModel and the resumable case
    // replace it.
    FHub->ServeJson(kTree, ExampleTree());
  }
  void cleanup() { TearDownFixture(); }

  // ---- Opening ----

  void openingShowsTheLayoutAndThePopularModels() {
    auto w = Open();
    QCOMPARE(w->objectName(), QString("frmDownload"));
    QCOMPARE(w->windowTitle(), QString("Scarica moduli"));
    // Resizable, down to a minimum that fits a small screen.
    QVERIFY(w->minimumSize().height() < w->maximumSize().height());
    QVERIFY(w->minimumSize().height() <= 640 - 32);
    QCOMPARE(Find<QGroupBox>(w.get(), "pnlBin")->title(),
             QString(" Binari llama.cpp (GitHub Releases) "));
    QCOMPARE(Find<QGroupBox>(w.get(), "pnlModel")->title(),
             QString(" Modelli GGUF (Hugging Face) "));
    const std::pair<const char*, const char*> buttons[] = {
        {"btnFetchRelease", "Cerca &ultima release"},
        {"btnDownloadBin", "Scarica e &installa"},
        {"btnBinCancel", "A&nnulla"},
        {"btnRestorePrevious", "Ripris&tina precedente"},
        {"btnHfSearch", "&Cerca"},
        {"btnFetchHf", "Cerca &file .gguf"},
        {"btnDownloadHf", "&Scarica selezionato"},
        {"btnHfPause", "&Pausa"},
        {"btnDeletePartial", "&Elimina parziale"},
        {"btnClose", "C&hiudi"}};
    // Each caption carries its "&" key; everyControlHasItsOwnKey checks that the keys do not
    // clash.
    for (auto [name, caption] : buttons)
      QCOMPARE(Find<QPushButton>(w.get(), name)->text(), QString(caption));
    // Each field beside its label, which names its key.
    const std::pair<const char*, const char*> labels[] = {
        {"lblBackend", "&Backend:"},
        {"lblHfSearch", "Cerca &modelli GGUF:"},
        {"lblHfRepo", "&Oppure \"org/repo\" o URL:"}};
    for (auto [name, caption] : labels) QCOMPARE(Find<QLabel>(w.get(), name)->text(), caption);
    // The buddy makes the label's "&B" key move the focus into the combo.
    QCOMPARE(Find<QLabel>(w.get(), "lblBackend")->buddy(), Find<QComboBox>(w.get(), "cmbBackend"));
    QCOMPARE(Find<QLineEdit>(w.get(), "edtHfSearch")->placeholderText(),
             QString::fromUtf8("vuoto = elenco dei più popolari"));
    QCOMPARE(Find<QLabel>(w.get(), "lblHfSearch")->buddy(),
             Find<QLineEdit>(w.get(), "edtHfSearch"));
    QCOMPARE(Find<QLabel>(w.get(), "lblHfRepo")->buddy(), Find<QLineEdit>(w.get(), "edtHfRepo"));
    // The keys start in the search.
    QCOMPARE(w->focusWidget(), Find<QLineEdit>(w.get(), "edtHfSearch"));
    QVERIFY(Find<QPlainTextEdit>(w.get(), "memLog")->isReadOnly());
    for (const char* name : {"pbBinDownload", "pbHfDownload"}) {
      QCOMPARE(Find<QProgressBar>(w.get(), name)->maximum(), 100);
      QCOMPARE(Find<QProgressBar>(w.get(), name)->value(), 0);
    }

    // The backend list and the recommendation of a machine without GPU.
    auto* backend = Find<QComboBox>(w.get(), "cmbBackend");
    // ROCm and OpenVINO builds exist for Linux x64 only.
    QCOMPARE(backend->count(), BackendOffered(TLlamaBackend::lbRocm) ? 5 : 3);
    QCOMPARE(backend->itemText(0), QString("CPU"));
    QCOMPARE(backend->itemText(1), QString("CUDA (NVIDIA)"));
    QCOMPARE(backend->itemText(2), QString("Vulkan"));
    if (backend->count() == 5) {
      QCOMPARE(backend->itemText(3), QString("ROCm (AMD) — runtime mancante"));
      QCOMPARE(backend->itemText(4), QString("OpenVINO (Intel) — runtime mancante"));
    }
    // The default THardwareInfo found no GPU, so CPU, index 0, is both chosen and recommended.
    QCOMPARE(backend->currentIndex(), 0);
    QCOMPARE(Find<QLabel>(w.get(), "lblBackendRecommend")->text(),
             QString("Backend consigliato per questo PC: CPU"));
    // What is installed, before any lookup: nothing yet.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(w.get(), "lblAssetInfo")->text(), kNotInstalled, 10000);
    QVERIFY(!Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());

    // Report-style lists.
    for (const char* name : {"lstHfSearchResults", "lstHfFiles"}) {
      auto* list = Find<QTableWidget>(w.get(), name);
      QVERIFY(list->showGrid());
      QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
      QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
      QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
      QVERIFY(!list->verticalHeader()->isVisible());
    }
    QCOMPARE(Headers(ListOf(*w, "lstHfSearchResults")),
             (QStringList{"Repository", "Parametri", "Download", "Like"}));
    QCOMPARE(Headers(ListOf(*w, "lstHfFiles")),
             (QStringList{"File", "Quantizzazione", "Dimensione", "Memoria", "Note"}));

    // The first search lists the most downloaded repositories.
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    // Exactly two lines: the popular-list announcement and the count of the 20 rows.
    QCOMPARE(LogLines(*w), (QStringList{"Elenco dei modelli GGUF più popolari su Hugging Face...",
                                        "Trovati 20 repository."}));
    const auto requests = FHub->RequestsFor(kSearch);
    QCOMPARE(requests.size(), std::size_t(1));
    // The empty search is sent as "search=" with the gguf filter, sorted by downloads in
    // descending order, limited to 20.
    QCOMPARE(Q(requests[0].Target),
             QString("/api/models?search=&filter=gguf&sort=downloads&direction=-1&limit=20"));
    auto* results = ListOf(*w, "lstHfSearchResults");
    QCOMPARE(results->rowCount(), 20);
    // The parameter count comes from the repository name ("7B", and "1.5b" becomes "1.5B"), with
    // "N/D" when the name has none. Counts under 1000 stay as they are, as in "999" and "0".
    QCOMPARE(Row(results, 0), (QStringList{"acme/Example-7B-GGUF", "7B", "2.3M", "1.2K"}));
    QCOMPARE(Row(results, 1), (QStringList{"acme/example-1.5b-chat", "1.5B", "15.7K", "999"}));
    QCOMPARE(Row(results, 2), (QStringList{"acme/tiny-model-GGUF", "N/D", "999", "0"}));
    QCOMPARE(Row(results, 19)[0], QString("org/model-19-GGUF"));
    QVERIFY(FDialogs->Messages.isEmpty());

    // The log's time stamp is the local time of the line.
    const QString first =
        Find<QPlainTextEdit>(w.get(), "memLog")->toPlainText().section('\n', 0, 0);
    // The first eight characters of the first log line must parse as hh:mm:ss.
    const QTime stamp = QTime::fromString(first.left(8), "hh:mm:ss");
    QVERIFY(stamp.isValid());
    // Near midnight, a stamp of 23:59:59 read at 00:00:01 gives secsTo = -86398. The hour == 23
    // clause accepts that case instead of the 120-second window.
    QVERIFY(qAbs(stamp.secsTo(QTime::currentTime())) < 120 || stamp.hour() == 23);

    // Nothing runs: closing asks nothing.
    Find<QPushButton>(w.get(), "btnClose")->click();
    QVERIFY(!w->isVisible());
    // Closing with the Close button accepts the dialog; the close and Escape paths reject it.
    QCOMPARE(w->result(), int(QDialog::Accepted));
    QVERIFY(FDialogs->Questions.isEmpty());
  }

  // Centred on the screen, wherever the main window stands.
  void opensCentredOnTheScreen() {
    // The owner sits at the screen's corner, so a window centred on its owner would fail the
    // screen-centre check.
    QWidget owner;
    owner.setGeometry(0, 0, 200, 150);
    owner.show();
    TfrmDownload w(&owner, FConfig.get(), std::nullopt);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect area = owner.screen()->availableGeometry();
    // frameGeometry includes the title bar, which the window tries to keep on screen.
    const QRect frame = w.frameGeometry();
    // Placed before the frame is known: off by at most the frame's width.
    constexpr int kFrame = 8;
    QVERIFY2(qAbs(frame.center().x() - area.center().x()) <= kFrame,
             qPrintable(QDebug::toString(frame)));
    // Taller than the screen: the title bar stays on it.
    if (frame.height() <= area.height())
      QVERIFY2(qAbs(frame.center().y() - area.center().y()) <= kFrame,
               qPrintable(QDebug::toString(frame)));
    else
      QVERIFY(qAbs(frame.top() - area.top()) <= kFrame);
    // Lets the opening search end before teardown, so no request is still running when the fake
    // hub goes.
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(w), 10000);
  }

  void recommendationFollowsTheDetectedHardware_data() {
    QTest::addColumn<bool>("detected");
    QTest::addColumn<bool>("nvidia");
    QTest::addColumn<bool>("vulkan");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("label");
    // No CUDA build is published for Linux: with a Vulkan driver an NVIDIA GPU gets Vulkan.
    QTest::newRow("NVIDIA and Vulkan") << true << true << true << 2 << "Vulkan";
    QTest::newRow("NVIDIA only") << true << true << false << 1 << "CUDA (NVIDIA)";
    QTest::newRow("Vulkan only") << true << false << true << 2 << "Vulkan";
    // Opened before the main window's detection ended: the configured backend.
    QTest::newRow("still detecting")
        << false << false << false << 2 << "rilevamento ancora in corso";
  }
  void recommendationFollowsTheDetectedHardware() {
    QFETCH(bool, detected);
    QFETCH(bool, nvidia);
    QFETCH(bool, vulkan);
    QFETCH(int, index);
    QFETCH(QString, label);
    // Vulkan is configured, so the "still detecting" row shows the configuration being used. The
    // other rows show a finished detection taking precedence over it.
    FConfig->Backend = TLlamaBackend::lbVulkan;
    THardwareInfo hardware;
    hardware.HasNvidiaGpu = nvidia;
    hardware.HasVulkan = vulkan;
    // Without a detection the window receives std::nullopt, just as when the main window has not
    // finished detecting.
    auto w = Open(detected ? std::optional(hardware) : std::nullopt);
    QCOMPARE(Find<QComboBox>(w.get(), "cmbBackend")->currentIndex(), index);
    // The engine panel's chosen backend must agree with the combo through BackendAt.
    QCOMPARE(w->EnginePanel()->SelectedBackend(), BackendAt(index));
    QCOMPARE(Find<QLabel>(w.get(), "lblBackendRecommend")->text(),
             "Backend consigliato per questo PC: " + label);
  }

  void windowAnswersWhileTheReleaseLookupIsStalled() {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    // The guard opens the gate on any way out, including an early return from a failed QVERIFY.
    // Without it, the fake's handler would keep looping and hold up teardown.
    const auto openGate = qScopeGuard([&] { *gate = true; });
    FHub->Serve(kReleases, [gate, this](const TRecordedRequest&) {
      // The fake holds the answer back until the test lets it go.
      while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      TFakeReply reply;
      reply.ContentType = "application/json";
      reply.Body = ReleaseListJson({{"b4321", {Asset(kCpuArchive)}}});
      return reply;
    });
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    Find<QPushButton>(w.get(), "btnFetchRelease")->click();
    // The lookup button is disabled straight after the click, while the answer is held back.
    QVERIFY(!LookupDone(*w));
    QCOMPARE(LogLines(*w).last(),
             QString("Ricerca ultima build di llama.cpp con eseguibili Linux su GitHub..."));
    // The line under the backend follows the press.
    QCOMPARE(Find<QLabel>(w.get(), "lblAssetInfo")->text(),
             QString("Ricerca dell'ultima release in corso..."));
    // Waits until the request has reached the fake, so the search below truly runs while the
    // lookup is stuck.
    QTRY_COMPARE_WITH_TIMEOUT(FHub->RequestCount(kReleases), std::size_t(1), 10000);

    // Meanwhile the window answers: a search runs and shows its results.
    FHub->ServeJson(kSearch, HfModelsJson({{"acme/Found-3B", 5, 1}}));
    Find<QLineEdit>(w.get(), "edtHfSearch")->setText("found");
    Find<QPushButton>(w.get(), "btnHfSearch")->click();
    // The search answer arrives and is shown while the release answer is still held.
    QTRY_COMPARE_WITH_TIMEOUT(ListOf(*w, "lstHfSearchResults")->rowCount(), 1, 10000);
    QVERIFY(!LookupDone(*w));
    QVERIFY(!Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());

    *gate = true;
    QTRY_VERIFY_WITH_TIMEOUT(LookupDone(*w), 10000);
    // The last two lines: the release chosen and the installation status that the lookup produced.
    QCOMPARE(LogLines(*w).mid(LogLines(*w).size() - 2),
             (QStringList{Q(std::string("Scelta la release b4321: ") + kCpuArchive + "."),
                          "Non installata — Disponibile: b4321"}));
    // A lookup that found the CPU archive enables the install button.
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
  }

  void throttledProgressQueuesOneUpdatePerPercent() {
    // Empties the queue first, so the counts below only see this test's steps.
    RunPendingUi();  // whatever earlier windows left behind
    QProgressBar bar;
    bar.setRange(0, 100);
    auto guard = NewAsyncGuard();
    // The throttle queues a step only when the integer percentage differs from the last one it
    // queued.
    const TProgressProc progress = MakeThrottledProgress(guard, &bar);
    std::thread worker([&] {
      // Tracing the calls: 0/1000 queues 0 %, 1/1000 is still 0 % and is dropped, 19/1000
      // truncates to 1 % and is queued, 10/1000 is again 1 % and is dropped, and 250/1000 queues
      // 25 %. That leaves three steps.
      progress(0, 1000);
      progress(1, 1000);  // still 0 %
      progress(19, 1000);
      progress(10, 1000);  // back to 1 %: already queued last
      progress(250, 1000);
    });
    worker.join();
    QCOMPARE(PendingUiCount(), std::size_t(3));
    RunPendingUi();
    QCOMPARE(bar.value(), 25);

    // No declared length: one switch to the busy bar, whatever the number of calls.
    std::thread unknown([&] {
      // A total of -1 or 0 means no declared length. Only the first such call queues the switch to
      // the busy bar (maximum 0).
      progress(5, -1);
      progress(6, -1);
      progress(7, 0);
    });
    unknown.join();
    QCOMPARE(PendingUiCount(), std::size_t(1));
    RunPendingUi();
    QCOMPARE(bar.maximum(), 0);
    // Called on the UI thread, this applies at once with nothing queued, and it restores the 0–100
    // range.
    QueueProgress(guard, &bar, 40);  // on the UI thread: at once
    QCOMPARE(bar.maximum(), 100);
    QCOMPARE(bar.value(), 40);

    // Once the guard is gone, nothing reaches the bar.
    guard->Invalidate();
    // A new throttle built from the invalidated guard may still queue a step, but running that
    // step must leave the bar alone.
    std::thread late([&] { MakeThrottledProgress(guard, &bar)(900, 1000); });
    late.join();
    RunPendingUi();
    QCOMPARE(bar.value(), 40);
  }

  // ---- Search ----

  void searchTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("sent");
    // The text is sent untrimmed, with each blank as "+". The "/" is sent as %2F and "é" as its
    // UTF-8 bytes %C3%A9.
    QTest::newRow("blanks around") << "  llama 3 "
                                   << "Ricerca modelli GGUF su Hugging Face: \"  llama 3 \"..."
                                   << "search=++llama+3+&";
    // Blanks alone are logged as the popular list, yet the request still carries the three blanks.
    QTest::newRow("blanks only") << "   "
                                 << "Elenco dei modelli GGUF più popolari su Hugging Face..."
                                 << "search=+++&";
    QTest::newRow("punctuation") << "a/b é"
                                 << "Ricerca modelli GGUF su Hugging Face: \"a/b é\"..."
                                 << "search=a%2Fb+%C3%A9&";
  }
  void searchTexts() {
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QFETCH(QString, sent);
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    FHub->ServeJson(kSearch, HfModelsJson({{"acme/Found-3B", 5, 1}}));
    Find<QLineEdit>(w.get(), "edtHfSearch")->setText(text);
    Find<QPushButton>(w.get(), "btnHfSearch")->click();
    // The old results are cleared synchronously by the click, before any answer comes.
    QCOMPARE(ListOf(*w, "lstHfSearchResults")->rowCount(), 0);  // emptied at once
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    // mid(2) skips the two lines of the opening popular search.
    QCOMPARE(LogLines(*w).mid(2), (QStringList{logged, "Trovato 1 repository."}));
    const auto requests = FHub->RequestsFor(kSearch);
    // Two requests in all: the opening search and this one.
    QCOMPARE(requests.size(), std::size_t(2));
    QVERIFY2(requests[1].Target.find(sent.toStdString()) != std::string::npos,
             requests[1].Target.c_str());
    QCOMPARE(Row(ListOf(*w, "lstHfSearchResults"), 0),
             (QStringList{"acme/Found-3B", "3B", "5", "1"}));
  }

  // A failed search is said inside the list the user looks at, in red, and in the log.
  void failedSearchLeavesTheListEmpty() {
    // The opening search itself fails, so the first answer the window gets is the 500.
    FHub->ServeStatus(kSearch, 500, "guasto");
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    const QString failed =
        "Ricerca non riuscita: Hugging Face non risponde (errore 500): riprova più tardi.";
    QCOMPARE(LogLines(*w),
             (QStringList{"Elenco dei modelli GGUF più popolari su Hugging Face...", failed}));
    auto* results = ListOf(*w, "lstHfSearchResults");
    // A label named after its list carries the list's status text over the empty rows.
    auto* status = Find<QLabel>(w.get(), "lstHfSearchResultsStatus");
    QCOMPARE(results->rowCount(), 0);
    QVERIFY(status->isVisible());
    QCOMPARE(status->text(), failed);
    // The colour #b00000 marks a failure; the empty-result case below checks that it is absent.
    QVERIFY(status->styleSheet().contains("#b00000"));
    // Clicking the empty list copies nothing into the repository field.
    QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    QCOMPARE(Find<QLineEdit>(w.get(), "edtHfRepo")->text(), QString());

    // After a good search, a failed one keeps the former results behind an empty list.
    FHub->ServeJson(kSearch, HfModelsJson({{"acme/Found-3B", 5, 1}}));
    Find<QPushButton>(w.get(), "btnHfSearch")->click();
    QTRY_COMPARE_WITH_TIMEOUT(results->rowCount(), 1, 10000);
    QVERIFY(!status->isVisible());
    // A 404 right after a good search empties the list again and shows the refusal instead.
    FHub->ServeStatus(kSearch, 404);
    Find<QPushButton>(w.get(), "btnHfSearch")->click();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    const QString refused =
        "Ricerca non riuscita: Hugging Face ha rifiutato la richiesta (codice 404).";
    QCOMPARE(LogLines(*w).last(), refused);
    QCOMPARE(results->rowCount(), 0);
    QCOMPARE(status->text(), refused);
    QVERIFY(status->isVisible());

    // Nothing found is no failure.
    FHub->ServeJson(kSearch, HfModelsJson({}));
    Find<QPushButton>(w.get(), "btnHfSearch")->click();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    QCOMPARE(status->text(), QString("Nessun repository GGUF trovato."));
    QVERIFY(!status->styleSheet().contains("#b00000"));
    QVERIFY(FDialogs->Messages.isEmpty());
  }

  // ---- Listing a repository ----

  void clickCopiesAndDoubleClickLists() {
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    auto* results = ListOf(*w, "lstHfSearchResults");
    auto* repo = Find<QLineEdit>(w.get(), "edtHfRepo");
    auto* files = ListOf(*w, "lstHfFiles");

    // A single click only copies the repository name into edtHfRepo; no request is made.
    QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, RowCenter(results, 1));
    QCOMPARE(repo->text(), QString("acme/example-1.5b-chat"));
    QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, RowCenter(results, 0));
    QCOMPARE(repo->text(), QString("acme/Example-7B-GGUF"));
    QCOMPARE(FHub->RequestCount(kTree), std::size_t(0));  // a click asks nothing

    // The double-click starts the listing, so the button is disabled straight after it.
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, RowCenter(results, 0));
    QVERIFY(!ListingDone(*w));
    QTRY_VERIFY_WITH_TIMEOUT(ListingDone(*w), 10000);
    QCOMPARE(FHub->RequestCount(kTree), std::size_t(1));
    QCOMPARE(LogLines(*w).mid(2), (QStringList{"Ricerca file .gguf in acme/Example-7B-GGUF...",
                                               "Trovati 2 file .gguf."}));
    QCOMPARE(files->rowCount(), 2);
    // A machine whose detection found no memory: nothing fits, nothing is suggested.
    const QString tooBig = QString::fromUtf8("● troppo grande per questo PC");
    QCOMPARE(Row(files, 0),
             (QStringList{"Q4_K_M/Example-7B-Q4_K_M.gguf", "Q4_K_M", "4.36 GB", tooBig, ""}));
    // The quantisation is read from the file name in upper case, so "q8_0" shows as "Q8_0".
    QCOMPARE(Row(files, 1), (QStringList{"example-7b.q8_0.gguf", "Q8_0", "700 MB", tooBig, ""}));
    QVERIFY(Find<QPushButton>(w.get(), "btnFetchHf")->isEnabled());

    // A double-click on the empty part lists the repository already typed.
    FHub->ServeJson(kSearch, HfModelsJson({{"acme/Found-3B", 5, 1}}));
    Find<QPushButton>(w.get(), "btnHfSearch")->click();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    QCOMPARE(results->rowCount(), 1);
    results->clearSelection();
    repo->setText("acme/Example-7B-GGUF");
    // A point 5 px above the bottom of the viewport, below the single row. indexAt confirms that
    // it hits no row.
    const QPoint empty(20, results->viewport()->height() - 5);
    QVERIFY(!results->indexAt(empty).isValid());
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, empty);
    QTRY_VERIFY_WITH_TIMEOUT(ListingDone(*w), 10000);
    QCOMPARE(repo->text(), QString("acme/Example-7B-GGUF"));
    // The second listing comes from the text already in the field, not from a row.
    QCOMPARE(FHub->RequestCount(kTree), std::size_t(2));
    QCOMPARE(files->rowCount(), 2);
    QVERIFY(FDialogs->Messages.isEmpty());
  }

  void unreadableRepositoryAndFailedListing() {
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    auto* repo = Find<QLineEdit>(w.get(), "edtHfRepo");
    auto* files = ListOf(*w, "lstHfFiles");
    // The file list is filled first, so the checks below show a bad input emptying it.
    ListAndSelectModel(*w);
    const int logged = LogLines(*w).size();

    // No slash, blanks around the slash, and three parts. Each gives one error dialog, no log line
    // and an empty file list.
    for (const char* text : {"acme", "acme / model", "a/b/c"}) {
      FDialogs->Messages.clear();
      FDialogs->Errors.clear();
      repo->setText(text);
      QVERIFY(FetchFiles(*w));
      QCOMPARE(FDialogs->Messages, QStringList{"URL o \"org/repo\" di Hugging Face non valido."});
      QCOMPARE(FDialogs->Errors, FDialogs->Messages);
      QCOMPARE(files->rowCount(), 0);
      QVERIFY(Find<QPushButton>(w.get(), "btnFetchHf")->isEnabled());
    }
    // Rejected inputs never reach the log.
    QCOMPARE(LogLines(*w).size(), logged);
    FDialogs->Messages.clear();
    FDialogs->Errors.clear();
    // With the list emptied, nothing is selected, so the click only gives a hint and makes no
    // request.
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QCOMPARE(FDialogs->Messages, QStringList{"Seleziona prima un file .gguf dalla lista."});
    QVERIFY(FDialogs->Errors.isEmpty());  // a hint, not an error
    QCOMPARE(FHub->RequestCount(kModelPath), std::size_t(0));

    // A listing the index refuses: said in the list, in red, and in the log.
    FDialogs->Messages.clear();
    // This repository is not served by the fake. The expected message shows that the fake answers
    // such a path with 404.
    repo->setText("acme/Missing-GGUF");
    QVERIFY(FetchFiles(*w));
    const QString failed =
        "Elenco dei file di acme/Missing-GGUF non riuscito: Hugging Face ha rifiutato la "
        "richiesta (codice 404).";
    QCOMPARE(LogLines(*w).mid(logged),
             (QStringList{"Ricerca file .gguf in acme/Missing-GGUF...", failed}));
    QCOMPARE(files->rowCount(), 0);
    auto* status = Find<QLabel>(w.get(), "lstHfFilesStatus");
    QVERIFY(status->isVisible());
    QCOMPARE(status->text(), failed);
    QVERIFY(status->styleSheet().contains("#b00000"));
    QVERIFY(Find<QPushButton>(w.get(), "btnFetchHf")->isEnabled());
    QVERIFY(FDialogs->Messages.isEmpty());

    // A repository without .gguf files is no failure.
    FHub->ServeJson("/api/models/acme/Docs/tree/main", HfTreeJson({{"file", "README.md", 10}}));
    repo->setText("acme/Docs");
    QVERIFY(FetchFiles(*w));
    QCOMPARE(status->text(), QString("Nessun file .gguf in acme/Docs."));
    QVERIFY(!status->styleSheet().contains("#b00000"));
    QVERIFY(status->isVisible());
  }

  // ---- Keyboard ----

  // Every button and every labelled field has a key of its own ("&" in its text).
  void everyControlHasItsOwnKey() {
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    // Maps each key letter, in lower case, to the control that owns it. take fails on a missing
    // "&", on a trailing "&", or on a letter that is already owned.
    QMap<QChar, QString> owners;
    const auto take = [&](const QString& owner, const QString& text) {
      const int at = text.indexOf('&');
      QVERIFY2(at >= 0 && at + 1 < text.size(), qPrintable(owner + ": " + text));
      const QChar key = text[at + 1].toLower();
      QVERIFY2(!owners.contains(key), qPrintable(owner + " and " + owners.value(key)));
      owners[key] = owner;
    };
    const QList<QPushButton*> buttons = w->findChildren<QPushButton*>();
    // All ten buttons listed in the opening test, and no others.
    QCOMPARE(buttons.size(), 10);
    for (QPushButton* button : buttons) take(button->objectName(), button->text());
    // What "Scarica selezionato" reads for a download to go on.
    take("btnDownloadHf (paused)", "&Riprendi");
    int labels = 0;
    for (QLabel* label : w->findChildren<QLabel*>())
      if (label->buddy()) {
        take(label->objectName(), label->text());
        ++labels;
      }
    // Only the three labels with buddies carry keys for fields.
    QCOMPARE(labels, 3);
  }

  // Keys only: a search typed and sent with Enter, a repository chosen with the arrows
  // and listed with Enter, a file chosen with the arrows and downloaded with its key.
  void keyboardOnly() {
    TFakeReply model;
    model.Body = "GGUF model bytes";
    ServeModel(model);
    auto w = Open();
    // Key events go to the focus widget only once the window is active.
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    const auto focus = [] { return QApplication::focusWidget(); };
    auto* search = Find<QLineEdit>(w.get(), "edtHfSearch");
    auto* repo = Find<QLineEdit>(w.get(), "edtHfRepo");
    auto* results = ListOf(*w, "lstHfSearchResults");
    auto* files = ListOf(*w, "lstHfFiles");
    QCOMPARE(focus(), search);

    FHub->ServeJson(kSearch,
                    HfModelsJson({{"acme/Other-3B-GGUF", 5, 1}, {"acme/Example-7B-GGUF", 4, 1}}));
    // The typed text goes into the search field, which holds the focus, and Return starts the
    // search.
    QTest::keyClicks(focus(), "example");
    QTest::keyClick(focus(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w) && results->rowCount() == 2, 10000);
    QVERIFY(FHub->RequestsFor(kSearch).back().Target.find("search=example&") != std::string::npos);

    // Tab past "Cerca" into the results: the first repository comes into the field, the
    // arrows choose another.
    QTest::keyClick(focus(), Qt::Key_Tab);
    QTest::keyClick(focus(), Qt::Key_Tab);
    QCOMPARE(focus(), results);
    QCOMPARE(repo->text(), QString("acme/Other-3B-GGUF"));
    QTest::keyClick(focus(), Qt::Key_Down);
    QCOMPARE(repo->text(), QString("acme/Example-7B-GGUF"));
    QTest::keyClick(focus(), Qt::Key_Up);
    QCOMPARE(repo->text(), QString("acme/Other-3B-GGUF"));
    // Back on "acme/Example-7B-GGUF", the repository that the tree path serves.
    QTest::keyClick(focus(), Qt::Key_Down);

    // Enter lists the repository; the keys go on in its files.
    QTest::keyClick(focus(), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(files->rowCount(), 2, 10000);
    QCOMPARE(FHub->RequestCount(kTree), std::size_t(1));
    QCOMPARE(focus(), files);
    // Home selects row 0, the file that is served at kModelPath.
    QTest::keyClick(focus(), Qt::Key_Home);
    QCOMPARE(files->selectionModel()->selectedRows().value(0).row(), 0);

    // Alt+S presses "&Scarica selezionato" for the selected row.
    QTest::keyClick(focus(), Qt::Key_S, Qt::AltModifier);  // "&Scarica selezionato"
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{"Download modello completato."},
                              20000);
    QVERIFY(ReadFile(ModelFile()) == model.Body);

    // The labels' keys lead to their fields; Enter in the "org/repo" field lists it.
    QTest::keyClick(focus(), Qt::Key_M, Qt::AltModifier);
    QCOMPARE(focus(), search);
    QTest::keyClick(focus(), Qt::Key_O, Qt::AltModifier);
    QCOMPARE(focus(), repo);
    repo->clear();
    QTest::keyClicks(focus(), "acme/Example-7B-GGUF");
    QTest::keyClick(focus(), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(FHub->RequestCount(kTree), std::size_t(2), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(ListingDone(*w), 10000);
    QCOMPARE(focus(), files);
    QVERIFY(FDialogs->Errors.isEmpty());
  }

  // ---- Model download ----

  void modelDownloadWithDeclaredLength() {
    // 1 MiB sent as 16 chunks of 64 KiB, 5 ms apart, which is enough for several progress steps.
    const std::string body = GeneratedBody(1 << 20);
    TFakeReply reply;
    reply.Body = body;
    reply.ChunkSize = 64 * 1024;
    reply.ChunkDelay = std::chrono::milliseconds(5);
    ServeModel(reply);
    // A model already on disk is overwritten by the download.
    WriteFile(ModelFile(), "older model");  // replaced without a question
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    ListAndSelectModel(*w);
    auto* bar = Find<QProgressBar>(w.get(), "pbHfDownload");
    QList<int> values;
    // Records every value the bar takes. The checks need at least three values, each higher than
    // the one before, ending at 100.
    connect(bar, &QProgressBar::valueChanged, this, [&](int v) { values << v; });
    auto* button = Find<QPushButton>(w.get(), "btnDownloadHf");
    button->click();
    // The button stays disabled for the whole transfer.
    QVERIFY(!button->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{"Download modello completato."},
                              20000);
    QVERIFY(button->isEnabled());
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 100);
    QVERIFY(values.size() >= 3);
    for (int i = 1; i < values.size(); ++i) QVERIFY(values[i] > values[i - 1]);
    QCOMPARE(values.last(), 100);

    // mid(4) skips the two popular-list lines and the two listing lines.
    QCOMPARE(LogLines(*w).mid(4),
             (QStringList{"Download modello: Q4_K_M/Example-7B-Q4_K_M.gguf...", kNotVerified,
                          Q("Modello salvato in: " + ModelFile())}));
    QVERIFY(ReadFile(ModelFile()) == body);
    // The "Q4_K_M/" prefix from the repository does not become a folder under models.
    QVERIFY(!fs::exists(Program() + "models/Q4_K_M"));
    const auto requests = FHub->RequestsFor(kModelPath);
    QCOMPARE(requests.size(), std::size_t(1));
    // The fake records the request headers; the model request carries User-Agent "Tovimere".
    QCOMPARE(Q(requests[0].Header("User-Agent").value_or("")), QString("Tovimere"));
  }

  void modelDownloadWithoutLengthShowsTheBusyBar() {
    TFakeReply reply;
    // 5000 bytes in chunked mode, with no Content-Length, as five 1000-byte chunks 150 ms apart.
    // That takes about 750 ms, long enough to see the busy bar.
    reply.Body = std::string(5 * 1000, 'm');
    reply.Mode = TBodyMode::Chunked;
    reply.ChunkSize = 1000;
    reply.ChunkDelay = std::chrono::milliseconds(150);
    ServeModel(reply);
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    ListAndSelectModel(*w);
    auto* bar = Find<QProgressBar>(w.get(), "pbHfDownload");
    QList<int> values;
    connect(bar, &QProgressBar::valueChanged, this, [&](int v) { values << v; });
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QTRY_COMPARE_WITH_TIMEOUT(bar->maximum(), 0, 10000);
    // While the bar is busy, no completion message has appeared yet.
    QVERIFY(FDialogs->Messages.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{"Download modello completato."},
                              20000);
    // No position while busy; the last step brings the normal bar back, full.
    QCOMPARE(values, QList<int>{100});
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(ReadFile(ModelFile()) == reply.Body);
  }

  void modelDownloadFailures() {
    // Only the model path fails; the listing is still served by init().
    FHub->ServeStatus(kModelPath, 404, "nope");
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    ListAndSelectModel(*w);
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    const QString error =
        "Errore durante il download del modello: Download fallito: HTTP 404 Not Found";
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{error}, 10000);
    QCOMPARE(FDialogs->Errors, FDialogs->Messages);
    QCOMPARE(LogLines(*w).last(), error);
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadHf")->isEnabled());
    // A failed download leaves no file at all in the models folder, not even a partial one.
    QVERIFY(fs::is_empty(Program() + "models"));

    // A models folder that cannot be created.
    FDialogs->Messages.clear();
    // A plain file stands where a folder must be created. The download fails before any request,
    // so the fake's count stays at 1.
    WriteFile(Program() + "blocked", "a file, not a folder");
    FConfig->ModelsFolder = Program() + "blocked/models";
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages.size(), 1, 10000);
    QVERIFY(FDialogs->Messages[0].startsWith("Errore durante il download del modello: "));
    QCOMPARE(FHub->RequestCount(kModelPath), std::size_t(1));

    // Without a configuration nothing starts.
    FDialogs->Messages.clear();
    // With no configuration the window treats the click as if nothing were selected and gives the
    // same hint.
    w->SetConfig(nullptr);
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QCOMPARE(FDialogs->Messages, QStringList{"Seleziona prima un file .gguf dalla lista."});
  }

  // ---- Closing during a download ----

  void answeringNoKeepsTheDownloadGoing() {
    TFakeReply reply;
    // 4 MiB as 64 chunks of 64 KiB, 20 ms apart, about 1.3 s in all. There is time to answer the
    // question while the download runs.
    reply.GeneratedSize = 4 << 20;
    reply.ChunkSize = 64 * 1024;
    reply.ChunkDelay = std::chrono::milliseconds(20);
    ServeModel(reply);
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    ListAndSelectModel(*w);
    auto* bar = Find<QProgressBar>(w.get(), "pbHfDownload");
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= 1, 10000);
    // The next question is answered "no".
    FDialogs->Answers = {false};
    Find<QPushButton>(w.get(), "btnClose")->click();
    QCOMPARE(FDialogs->Questions,
             QStringList{"Un download è ancora in corso. Interromperlo e chiudere la finestra? La "
                         "parte del modello già scaricata resta su disco: si potrà riprendere."});
    // A "no" keeps the window open and lets the download run to its end.
    QVERIFY(w->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{"Download modello completato."},
                              30000);
    QCOMPARE(fs::file_size(ModelFile()), std::uintmax_t(4 << 20));
    // Nothing runs any more: no question.
    Find<QPushButton>(w.get(), "btnClose")->click();
    QVERIFY(!w->isVisible());
    // Once the download is done, closing asks nothing, so the count stays at one.
    QCOMPARE(FDialogs->Questions.size(), 1);
  }

  // Yes stops the model download as "Pausa" does: what a later download can resume stays
  // on disk; a partial file the server gave no validator for cannot be, and goes.
  void answeringYesClosesAndPauses_data() {
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("keepWindow");
    QTest::addColumn<bool>("resumable");
    // Each row gives how the window is closed (button, close() or Escape), whether the window
    // object outlives its hiding until the pause is logged, and whether the server allows
    // resuming.
    QTest::newRow("Chiudi") << "button" << false << false;
    QTest::newRow("title bar") << "close" << false << false;
    QTest::newRow("Escape") << "escape" << false << false;
    QTest::newRow("Chiudi, window kept a while") << "button" << true << false;
    QTest::newRow("title bar, resumable") << "close" << false << true;
  }
  void answeringYesClosesAndPauses() {
    QFETCH(QString, way);
    QFETCH(bool, keepWindow);
    QFETCH(bool, resumable);
    // 256 MiB at 64 KiB every 10 ms is 4096 chunks, about 41 s, so the transfer is always still
    // running when the window closes.
    const int64_t size = 256 << 20;  // far longer than the test
    if (resumable) {
      FHub->ServeJson(kTree, ExampleTree(size));
      // The resumable fake serves the same size, with the validator that lets the partial file
      // stay.
      ServeResumableModel(kModelPath, size, std::chrono::milliseconds(10));
    } else {
      TFakeReply reply;
      reply.GeneratedSize = size;
      reply.ChunkSize = 64 * 1024;
      reply.ChunkDelay = std::chrono::milliseconds(10);
      ServeModel(reply);
    }
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    ListAndSelectModel(*w);
    auto* bar = Find<QProgressBar>(w.get(), "pbHfDownload");
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() >= 1, 10000);
    auto closeIt = [&] {
      if (way == "button")
        Find<QPushButton>(w.get(), "btnClose")->click();
      else if (way == "close")
        w->close();
      else
        QTest::keyClick(w.get(), Qt::Key_Escape);
    };

    // A first "no" must leave the window open and the transfer still moving.
    FDialogs->Answers = {false};
    closeIt();
    QCOMPARE(FDialogs->Questions.size(), 1);
    QVERIFY(w->isVisible());
    const int progress = bar->value();
    // The bar keeps rising after the "no".
    QTRY_VERIFY_WITH_TIMEOUT(bar->value() > progress, 10000);

    // A "yes" closes the window on the same path.
    FDialogs->Answers = {true};
    closeIt();
    QCOMPARE(FDialogs->Questions.size(), 2);
    QVERIFY(!w->isVisible());
    // Only the Close button accepts; the title bar and Escape reject.
    QCOMPARE(w->result(), int(way == "button" ? QDialog::Accepted : QDialog::Rejected));
    if (keepWindow) {
      // The answer itself stops the transfer, before the window is gone.
      QTRY_VERIFY_WITH_TIMEOUT(LogLines(*w).contains("Download modello in pausa."), 10000);
      QVERIFY(Find<QPushButton>(w.get(), "btnDownloadHf")->isEnabled());
    }
    // After this the worker must stop on its own, without the window.
    w.reset();  // as the opener does right after the modal loop

    // Waits up to 20 s for every worker thread to end.
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    // Runs steps the worker queued after the window was gone; they must be dropped without
    // touching the deleted widgets.
    RunPendingUi();  // the worker's dropped steps
    QVERIFY(!fs::exists(ModelFile()));
    // Only the resumable case keeps "<name>.part". Without a validator the partial file is
    // removed.
    QCOMPARE(PartialFiles(Program() + "models"),
             resumable ? QStringList{"Example-7B-Q4_K_M.gguf.part"} : QStringList{});
    QVERIFY(FDialogs->Messages.isEmpty());
  }

  // ---- Engine installation ----

  void installCpuEngine() {
    // The CPU asset is given the real archive size, so the size shown and the size downloaded
    // agree.
    const std::string archive = EngineArchive("llama-b4321");
    const auto size = static_cast<int64_t>(archive.size());
    // A runtime package, a CUDA archive, the Linux CPU tarball and a Windows zip. The CPU backend
    // must pick the Linux CPU tarball.
    ServeRelease({Asset(kCudart124), Asset(kCudaArchive), Asset(kCpuArchive, size),
                  Asset("llama-b4321-bin-win-cpu-x64.zip")});
    FHub->ServeFile(std::string("/dl/") + kCpuArchive, archive);
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    QVERIFY(FetchRelease(*w));
    QCOMPARE(LogLines(*w).mid(2),
             (QStringList{"Ricerca ultima build di llama.cpp con eseguibili Linux su GitHub...",
                          Q(std::string("Scelta la release b4321: ") + kCpuArchive + "."),
                          "Non installata — Disponibile: b4321"}));
    QCOMPARE(Find<QLabel>(w.get(), "lblUpdateInfo")->text(),
             QString("Non installata — Disponibile: b4321"));
    QCOMPARE(Find<QLabel>(w.get(), "lblAssetInfo")->text(),
             Q(std::string("Trovato: ") + kCpuArchive + " (" +
               FormatFixed(static_cast<double>(size) / 1048576.0, 1) + " MB)"));
    QVERIFY(Find<QPushButton>(w.get(), "btnFetchRelease")->isEnabled());
    auto* install = Find<QPushButton>(w.get(), "btnDownloadBin");
    QVERIFY(install->isEnabled());
    const auto releaseRequests = FHub->RequestsFor(kReleases);
    QCOMPARE(releaseRequests.size(), std::size_t(1));
    QCOMPARE(Q(releaseRequests[0].Target),
             QString("/repos/ggml-org/llama.cpp/releases?per_page=30&page=1"));

    // The archive is held back until the second lookup below has answered.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    const auto openGate = qScopeGuard([&] { *gate = true; });
    FHub->Serve(std::string("/dl/") + kCpuArchive, [gate, body = archive](const TRecordedRequest&) {
      while (!*gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      TFakeReply reply;
      reply.Body = body;
      return reply;
    });
    install->click();
    // The install button is disabled as soon as the installation starts.
    QVERIFY(!install->isEnabled());
    // A new lookup meanwhile finds the asset but cannot enable a second installation.
    QVERIFY(FetchRelease(*w));
    QVERIFY(!install->isEnabled());
    *gate = true;
    QTRY_COMPARE_WITH_TIMEOUT(
        FDialogs->Messages, QStringList{"Download e installazione completati per il backend CPU."},
        20000);
    QVERIFY(install->isEnabled());
    QCOMPARE(Find<QProgressBar>(w.get(), "pbBinDownload")->value(), 100);

    const std::string folder = Program() + "bin/cpu";
    QStringList lines = LogLines(*w);
    // removeAll drops the lines of both lookups, and mid(2) then skips the opening search, leaving
    // only the installation's steps.
    lines.removeAll("Ricerca ultima build di llama.cpp con eseguibili Linux su GitHub...");
    lines.removeAll(Q(std::string("Scelta la release b4321: ") + kCpuArchive + "."));
    lines.removeAll("Non installata — Disponibile: b4321");
    QCOMPARE(lines.mid(2),
             (QStringList{Q(std::string("Download di ") + kCpuArchive + "..."), kNotVerified,
                          Q(std::string("Estrazione di ") + kCpuArchive + " in " + folder + "..."),
                          kVerified, Q("Installazione completata in: " + folder)}));
    QCOMPARE(Find<QLabel>(w.get(), "lblUpdateInfo")->text(),
             QString("Installata: b4321 — aggiornata"));
    // The archive found is still on offer; what is installed is read again for later.
    QCOMPARE(Find<QLabel>(w.get(), "lblAssetInfo")->text().left(9), QString("Trovato: "));
    // The executable bit survives download and extraction.
    QVERIFY(QFileInfo(Q(folder + "/llama-server")).isExecutable());
    QCOMPARE(Q(ReadFile(folder + "/llama-server")),
             QString("#!/bin/sh\necho 'version: 4321 (abc123)'\n"));
    QVERIFY(fs::is_symlink(folder + "/libggml-base.so"));
    QCOMPARE(Q(fs::read_symlink(folder + "/libggml-base.so").string()),
             QString("libggml-base.so.0"));
    // The archive's top folder is stripped, so its contents sit directly in bin/cpu.
    QVERIFY(!fs::exists(folder + "/llama-b4321"));
    QVERIFY(!fs::exists(Tmp() + kCpuArchive));
    // Neither the archive nor anything else is left in the temporary folder.
    QCOMPARE(TempLeftovers(), QStringList{});
  }

  void installCudaWithoutRuntimeAndNoArchiveOfAnotherBackend() {
    const std::string archive = EngineArchive("llama-b4321");
    // Only the CUDA archive is served with bytes, and it has the real size. The CPU asset is
    // listed but never downloaded.
    ServeRelease({Asset(kCpuArchive), Asset(kCudaArchive, static_cast<int64_t>(archive.size()))});
    FHub->ServeFile(std::string("/dl/") + kCudaArchive, archive);
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    // The CPU archive found first is taken away when another backend is chosen.
    QVERIFY(FetchRelease(*w));
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    // Choosing CUDA drops the CPU archive that was found, disables the install button and brings
    // the asset line back to "not installed".
    Choose(*w, 1);
    QVERIFY(!Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(w.get(), "lblAssetInfo")->text(), kNotInstalled, 10000);

    // A second lookup, this time for CUDA, finds the CUDA archive in the same release.
    QVERIFY(FetchRelease(*w));
    const int before = LogLines(*w).size();
    Find<QPushButton>(w.get(), "btnDownloadBin")->click();
    QTRY_COMPARE_WITH_TIMEOUT(
        FDialogs->Messages,
        QStringList{"Download e installazione completati per il backend CUDA (NVIDIA)."}, 20000);
    const std::string folder = Program() + "bin/cuda";
    const QStringList log = LogLines(*w).mid(before);
    QVERIFY2(log.contains(Q(std::string("Download di ") + kCudaArchive + "...")),
             qPrintable(log.join('\n')));
    // The release lists no cudart asset, so the warning is logged and the installation still
    // completes.
    QVERIFY(log.contains(kCudartWarning));
    QCOMPARE(log.last(), Q("Installazione completata in: " + folder));
    QVERIFY(fs::exists(folder + "/llama-server"));
    // The CUDA installation goes to bin/cuda only, and no CPU folder is created.
    QVERIFY(!fs::exists(Program() + "bin/cpu"));
  }

  void lookupWithoutAMatchingAsset() {
    ServeRelease({Asset(kCpuArchive), Asset(kCudaArchive)});
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    // The release has no Vulkan archive for Linux.
    Choose(*w, 2);
    QVERIFY(FetchRelease(*w));
    const QString missing =
        "L'ultima release di llama.cpp non contiene il motore Vulkan per Linux (archivio "
        "\"bin-ubuntu-vulkan-x64\").";
    QCOMPARE(LogLines(*w).last(), missing);
    // Said in the window, not only in the log.
    auto* problem = Find<QLabel>(w.get(), "lblReleaseProblem");
    // The problem label shows the same text as the log.
    QVERIFY(problem->isVisible());
    QCOMPARE(problem->text(), missing);
    QVERIFY(!Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(w.get(), "lblAssetInfo")->text(), kNotInstalled, 10000);

    // A failed lookup after a good one takes the asset away again, and says why in the
    // window, with the error's own message.
    Choose(*w, 0);
    QVERIFY(FetchRelease(*w));
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QVERIFY(!problem->isVisible());
    // With a comma separator, re-rendering gives 10485760 / 1048576 = 10.0 shown as "10,0 MB".
    SetDecimalSeparator(',');
    w->EnginePanel()->UpdateAssetInfo();
    QCOMPARE(Find<QLabel>(w.get(), "lblAssetInfo")->text(),
             Q(std::string("Trovato: ") + kCpuArchive + " (10,0 MB)"));
    // A 500 after a good lookup takes the found asset away and disables install, while lookup
    // stays available.
    FHub->ServeStatus(kReleases, 500);
    QVERIFY(FetchRelease(*w));
    const QString failed =
        "Ricerca della release non riuscita: GitHub non risponde (errore 500): riprova più tardi.";
    QCOMPARE(LogLines(*w).last(), failed);
    QVERIFY(problem->isVisible());
    QCOMPARE(problem->text(), failed);
    QCOMPARE(Find<QLabel>(w.get(), "lblAssetInfo")->text(), kNotInstalled);
    QVERIFY(!Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QVERIFY(Find<QPushButton>(w.get(), "btnFetchRelease")->isEnabled());
    // A JSON object where a list was expected is reported as an unexpected answer.
    FHub->ServeJson(kReleases, "{\"message\":\"x\"}");
    QVERIFY(FetchRelease(*w));
    const QString unexpected =
        "Ricerca della release non riuscita: Risposta GitHub inattesa (non è un elenco di "
        "release).";
    QCOMPARE(LogLines(*w).last(), unexpected);
    QCOMPARE(problem->text(), unexpected);

    // Without a configuration "Scarica e installa" does nothing.
    ServeRelease({Asset(kCpuArchive)});
    QVERIFY(FetchRelease(*w));
    w->SetConfig(nullptr);
    const int before = LogLines(*w).size();
    Find<QPushButton>(w.get(), "btnDownloadBin")->click();
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    QCOMPARE(LogLines(*w).size(), before);
    QCOMPARE(ActiveWorkers(), 0);
  }

  void failedArchiveDownloadLeavesNothing() {
    ServeRelease({Asset(kCpuArchive)});
    // The release lists the archive, but fetching it returns 404.
    FHub->ServeStatus(std::string("/dl/") + kCpuArchive, 404, "missing");
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    QVERIFY(FetchRelease(*w));
    Find<QPushButton>(w.get(), "btnDownloadBin")->click();
    const QString error = "Errore durante il download: Download fallito: HTTP 404 Not Found";
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{error}, 10000);
    QCOMPARE(FDialogs->Errors, FDialogs->Messages);
    QCOMPARE(LogLines(*w).last(), error);
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadBin")->isEnabled());
    // A failed download leaves neither the archive nor any other file in the temporary folder.
    QVERIFY(!fs::exists(Tmp() + kCpuArchive));
    QCOMPARE(TempLeftovers(), QStringList{});
    QVERIFY(!fs::exists(Program() + "bin/cpu/llama-server"));

    // An archive that is not one: the download succeeds, the extraction fails, and the
    // archive still goes.
    FDialogs->Messages.clear();
    // The download succeeds but extraction fails, and the archive is still removed.
    FHub->ServeFile(std::string("/dl/") + kCpuArchive, "not an archive at all");
    Find<QPushButton>(w.get(), "btnDownloadBin")->click();
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages.size(), 1, 10000);
    QVERIFY(FDialogs->Messages[0].startsWith("Errore durante il download: "));
    QVERIFY(!fs::exists(Tmp() + kCpuArchive));
    QCOMPARE(TempLeftovers(), QStringList{});
  }

  void closingDuringAnInstallationUnpacksNothing() {
    TFakeReply reply;
    // The archive is followed by 4 MiB of zero bytes. The declared asset size includes them.
    reply.Body = EngineArchive("llama-b4321") + std::string(4 << 20, '\0');  // padding slows it
    ServeRelease({Asset(kCpuArchive, static_cast<int64_t>(reply.Body.size()))});
    // At 16 KiB every 20 ms, the padded body takes more than 5 s, so the close lands during the
    // download.
    reply.ChunkSize = 16 * 1024;
    reply.ChunkDelay = std::chrono::milliseconds(20);
    FHub->Serve(std::string("/dl/") + kCpuArchive, reply);
    auto w = Open();
    QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*w), 10000);
    QVERIFY(FetchRelease(*w));
    Find<QPushButton>(w.get(), "btnDownloadBin")->click();
    QTRY_VERIFY_WITH_TIMEOUT(Find<QProgressBar>(w.get(), "pbBinDownload")->value() >= 1, 10000);
    // The close question is answered "yes".
    FDialogs->Answers = {true};
    w->close();
    QVERIFY(!w->isVisible());
    // Closing cancels the installation, which logs "Download annullato." and unpacks nothing.
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(*w).last(), QString("Download annullato."), 10000);
    w.reset();
    // Waits for the worker to end after the window is deleted, then checks that neither files nor
    // leftovers remain.
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    QVERIFY(!fs::exists(Program() + "bin/cpu/llama-server"));
    QVERIFY(!fs::exists(Tmp() + kCpuArchive));
    QCOMPARE(TempLeftovers(), QStringList{});
    QVERIFY(FDialogs->Messages.isEmpty());
  }

  // ---- From the main window ----

  void endToEndFromTheMainWindow() {
    const TReservedPort reserved;
    const int port = reserved.Port();
    // The configuration the main window reads sets the server's Port to the reserved one.
    WriteFile(Program() + "config.ini", "[Params]\nPort=" + std::to_string(port) + "\n");
    // The real fake server is packed as llama-server, so the main window can start it after
    // installing.
    const std::string archive = EngineArchive("llama-b4321", TOVIMERE_FAKE_LLAMA_SERVER);
    ServeRelease({Asset(kCpuArchive, static_cast<int64_t>(archive.size()))});
    FHub->ServeFile(std::string("/dl/") + kCpuArchive, archive);
    TFakeReply model;
    model.Body = "GGUF model bytes";
    ServeModel(model);
    // Set before the main window starts the fake server, and unset at the end of the test.
    qputenv("FAKE_LLAMA_HEALTH_DELAY_MS", "200");

    TfrmMain main(Program(), BareMachine(*FDir));
    main.show();
    // At first the CPU backend is not installed and there are no models.
    QCOMPARE(Find<QLabel>(&main, "lblBackendStatus")->text(),
             QString("Backend \"CPU\" NON installato. Usa \"Scarica Moduli...\""));
    QCOMPARE(Find<QComboBox>(&main, "cmbModel")->count(), 0);

    bool driven = false;
    TfrmDownload* seen = nullptr;
    // The modal loop runs inside the click; the download window is driven from inside it.
    QTimer::singleShot(0, this, [&] {
      // Falls back to searching the top-level windows when activeModalWidget returns nothing.
      auto* dialog = qobject_cast<TfrmDownload*>(QApplication::activeModalWidget());
      if (!dialog) {
        for (QWidget* top : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<TfrmDownload*>(top); d && d->isVisible()) dialog = d;
      }
      QVERIFY(dialog);
      seen = dialog;
      // Whatever happens below, the modal loop must end.
      const auto closeAtEnd = qScopeGuard([&] {
        Find<QPushButton>(dialog, "btnClose")->click();
        if (dialog->isVisible()) {
          FDialogs->Answers = {true};
          dialog->reject();
        }
      });
      // The dialog works on the main window's own configuration, has the main window as parent and
      // is modal.
      QCOMPARE(dialog->Config(), &main.Config());
      QCOMPARE(dialog->parentWidget(), &main);
      QVERIFY(dialog->isModal());
      QTRY_VERIFY_WITH_TIMEOUT(SearchDone(*dialog), 10000);

      // Installs the engine first and then downloads the model, all inside the modal loop.
      QVERIFY(FetchRelease(*dialog));
      Find<QPushButton>(dialog, "btnDownloadBin")->click();
      QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages.size(), 1, 20000);
      QCOMPARE(FDialogs->Messages[0],
               QString("Download e installazione completati per il backend CPU."));
      QVERIFY(FDialogs->Errors.isEmpty());

      auto* results = ListOf(*dialog, "lstHfSearchResults");
      QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, RowCenter(results, 0));
      QTRY_COMPARE_WITH_TIMEOUT(ListOf(*dialog, "lstHfFiles")->rowCount(), 2, 10000);
      ListOf(*dialog, "lstHfFiles")->selectRow(0);
      Find<QPushButton>(dialog, "btnDownloadHf")->click();
      QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages.size(), 2, 20000);
      QCOMPARE(FDialogs->Messages[1], QString("Download modello completato."));
      // Set only at the end, so an early return from a failed check leaves it false and
      // QVERIFY(driven) fails.
      driven = true;
    });
    Find<QPushButton>(&main, "btnDownloadModules")->click();
    QVERIFY(driven);
    QVERIFY(seen);
    // The download window is gone with its modal loop.
    for (QWidget* top : QApplication::topLevelWidgets()) QVERIFY(!qobject_cast<TfrmDownload*>(top));
    QVERIFY(FDialogs->Questions.isEmpty());

    // The build shows once its record has been read.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(&main, "lblBackendStatus")->text(),
                              Q("Backend \"CPU\" installato (b4321) in: " + Program() + "bin/cpu"),
                              10000);
    auto* models = Find<QComboBox>(&main, "cmbModel");
    QCOMPARE(models->count(), 1);
    QCOMPARE(models->currentIndex(), 0);
    // The combo's text only starts with the file name.
    QVERIFY(models->currentText().startsWith("Example-7B-Q4_K_M.gguf"));

    Find<QPushButton>(&main, "btnStart")->click();
    // Start enables Stop at once. Open Browser is enabled later, once the fake server is up.
    QVERIFY(Find<QPushButton>(&main, "btnStop")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&main, "btnOpenBrowser")->isEnabled(), 20000);
    Find<QPushButton>(&main, "btnStop")->click();
    main.close();
    qunsetenv("FAKE_LLAMA_HEALTH_DELAY_MS");
  }
};

// QTEST_MAIN creates the application and runs every private slot in turn, with init and cleanup
// around each one.
QTEST_MAIN(DownloadWindowTest)
#include "download_test.moc"
