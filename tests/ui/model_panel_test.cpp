// The model half of the download window against a loopback fake of Hugging Face: a split
// model listed and downloaded as one item, vision projectors marked and refused, how each
// file fits the machine, the suggested quantisation and its row in sight on a small
// screen, files already downloaded, the progress line, and "Pausa", "Riprendi" and
// "Elimina parziale". The program runs on the screen of a common laptop, 1366×768.

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <memory>

#include "DownloadWindowFixture.h"
#include "core/uModelNames.h"
#include "core/uNumberFormat.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uUiQueue.h"
#include "ui/uDownload.h"
#include "ui/uDownloadProgress.h"

namespace fs = std::filesystem;

namespace {

const char* const kSearch = "/api/models";
const char* const kTree = "/api/models/acme/Big-GGUF/tree/main";
const char* const kResolve = "/acme/Big-GGUF/resolve/main/";
constexpr qint64 kGiB = 1024LL * 1024 * 1024;

enum { ColFile, ColQuant, ColSize, ColFit, ColNotes };

std::string PartName(int part) {
  return "Big-Q4_K_M-0000" + std::to_string(part) + "-of-00003.gguf";
}

// A machine with an NVIDIA GPU of `vramMB` (none when 0) and `ramMB` of available RAM.
THardwareInfo Machine(int64_t vramMB, int64_t ramMB) {
  THardwareInfo info;
  info.HasNvidiaGpu = vramMB > 0;
  info.NvidiaGpuName = vramMB > 0 ? "NVIDIA Test" : "";
  info.NvidiaVRamMB = vramMB;
  info.RamTotalMB = ramMB;
  info.RamAvailableMB = ramMB;
  return info;
}

}  // namespace

class ModelPanelTest : public QObject, protected TDownloadWindowFixture {
  Q_OBJECT

 private:
  std::string Models() const { return FDir->Path() + "models/"; }

  std::unique_ptr<TfrmDownload> Open(const THardwareInfo& hardware = Machine(8192, 16384)) {
    auto w = std::make_unique<TfrmDownload>(nullptr, FConfig.get(), hardware);
    w->show();
    [&] {
      QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(w.get(), "btnHfSearch")->isEnabled(), 10000);
    }();
    return w;
  }
  // Lists the repository and waits for the list.
  static void List(TfrmDownload& w) {
    Find<QLineEdit>(&w, "edtHfRepo")->setText("acme/Big-GGUF");
    Find<QPushButton>(&w, "btnFetchHf")->click();
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&w, "btnFetchHf")->isEnabled(), 10000);
  }
  static QTableWidget* Files(TfrmDownload& w) { return Find<QTableWidget>(&w, "lstHfFiles"); }
  static QString Cell(TfrmDownload& w, int row, int column) {
    return Files(w)->item(row, column)->text();
  }
  static int SelectedRow(TfrmDownload& w) {
    const auto rows = Files(w)->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows[0].row() : -1;
  }
  static QString LastLog(TfrmDownload& w) {
    return Find<QPlainTextEdit>(&w, "memLog")->toPlainText().section('\n', -1).mid(10);
  }

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }

  void init() {
    SetUpFixture();
    FHub->ServeJson(kSearch, HfModelsJson({{"acme/Big-GGUF", 10, 1}}));
  }
  void cleanup() { TearDownFixture(); }

  void splitSetIsOneRowAndOneDownload() {
    std::vector<TFakeTreeEntry> tree;
    std::vector<std::string> bodies;
    for (int part = 1; part <= 3; ++part) {
      bodies.push_back(std::string(1, static_cast<char>('0' + part)) +
                       GeneratedBody(part * 64 * 1024 - 1));
      FHub->ServeFile(kResolve + PartName(part), bodies.back());
      tree.push_back({"file", PartName(part), static_cast<int64_t>(bodies.back().size())});
    }
    tree.push_back({"file", "Big-Q8_0.gguf", 9 * kGiB});
    FHub->ServeJson(kTree, HfTreeJson(tree));
    auto w = Open();
    List(*w);
    QCOMPARE(Files(*w)->rowCount(), 2);
    QCOMPARE(Cell(*w, 0, ColFile), QString("Big-Q4_K_M (3 parti)"));
    QCOMPARE(Cell(*w, 0, ColQuant), QString("Q4_K_M"));
    QCOMPARE(Cell(*w, 0, ColSize), QString("384 KB"));  // 64 + 128 + 192 KiB
    QCOMPARE(Cell(*w, 1, ColFile), QString("Big-Q8_0.gguf"));
    QCOMPARE(LastLog(*w), QString("Trovati 4 file .gguf."));

    Files(*w)->selectRow(0);
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{"Download modello completato."},
                              20000);
    for (int part = 1; part <= 3; ++part) {
      QVERIFY(ReadFile(Models() + PartName(part)) == bodies[part - 1]);
      QCOMPARE(FHub->RequestCount(kResolve + PartName(part)), std::size_t(1));
    }
    QCOMPARE(Find<QProgressBar>(w.get(), "pbHfDownload")->value(), 100);
    QCOMPARE(LastLog(*w), Q("Modello salvato in: " + Models() + PartName(3)));
    // Now present: marked without listing again.
    QVERIFY(Cell(*w, 0, ColNotes).contains(QString::fromUtf8("già scaricato")));
  }

  void projectorIsDownloadedButNotAnIncompleteSet() {
    const std::string projector = GeneratedBody(96 * 1024);
    FHub->ServeFile(kResolve + std::string("mmproj-Big-f16.gguf"), projector);
    FHub->ServeJson(
        kTree, HfTreeJson({{"file", "mmproj-Big-f16.gguf", static_cast<int64_t>(projector.size())},
                           {"file", PartName(1), 1 << 20},
                           {"file", PartName(3), 1 << 20},
                           {"file", "Big-Q4_K_M.gguf", 2 * kGiB}}));
    auto w = Open();
    List(*w);
    QCOMPARE(Files(*w)->rowCount(), 3);
    QCOMPARE(Cell(*w, 0, ColFile), QString("mmproj-Big-f16.gguf"));
    QCOMPARE(Cell(*w, 0, ColNotes), QString("proiettore visione"));
    QCOMPARE(Cell(*w, 0, ColFit), QString());  // not a model: no fit
    QCOMPARE(Cell(*w, 1, ColFile), QString("Big-Q4_K_M (3 parti)"));
    QCOMPARE(Cell(*w, 1, ColNotes), QString("incompleto: 2 parti su 3"));
    QCOMPARE(Cell(*w, 1, ColFit), QString());
    // The suggestion is the one model that can be had.
    QCOMPARE(SelectedRow(*w), 2);
    QCOMPARE(Cell(*w, 2, ColNotes), QString("consigliato"));

    // The projector is fetched (the model beside it is started with it)...
    Files(*w)->selectRow(0);
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages.size(), 1, 20000);
    QCOMPARE(FDialogs->Messages[0],
             QString::fromUtf8("Download del proiettore visione completato: sarà usato con il "
                               "modello che lo accompagna."));
    QVERIFY(ReadFile(Models() + "mmproj-Big-f16.gguf") == projector);
    // ...an incomplete set is not.
    const std::size_t requests = FHub->Requests().size();
    Files(*w)->selectRow(1);
    Find<QPushButton>(w.get(), "btnDownloadHf")->click();
    QCOMPARE(FDialogs->Messages[1], QString("Il repository non contiene tutte le parti di questo "
                                            "modello: non si può scaricare."));
    QVERIFY(FDialogs->Errors.isEmpty());
    QCOMPARE(FHub->Requests().size(), requests);
    QVERIFY(Find<QPushButton>(w.get(), "btnDownloadHf")->isEnabled());
  }

  void fitMarkers_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("vramMB");
    QTest::addColumn<qint64>("ramMB");
    QTest::addColumn<bool>("nvidia");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("colour");
    QTest::newRow("in VRAM") << 4 * kGiB << qint64(8192) << qint64(16384) << true << "entra in VRAM"
                             << "#1b7f1b";
    QTest::newRow("VRAM of another adapter")
        << 4 * kGiB << qint64(8192) << qint64(16384) << false << "entra in VRAM"
        << "#1b7f1b";
    QTest::newRow("GPU and RAM") << 7 * kGiB << qint64(4096) << qint64(16384) << true
                                 << "parziale: GPU + RAM"
                                 << "#b36b00";
    QTest::newRow("no GPU") << 3 * kGiB << qint64(0) << qint64(8192) << true << "solo CPU (RAM)"
                            << "#1f5fa8";
    QTest::newRow("too big") << 30 * kGiB << qint64(8192) << qint64(16384) << true
                             << "troppo grande per questo PC"
                             << "#c62828";
    // The margin counts: a file exactly as large as the VRAM does not fit in it.
    QTest::newRow("margin") << 8 * kGiB << qint64(8192) << qint64(0) << true
                            << "troppo grande per questo PC"
                            << "#c62828";
  }
  void fitMarkers() {
    QFETCH(qint64, size);
    QFETCH(qint64, vramMB);
    QFETCH(qint64, ramMB);
    QFETCH(bool, nvidia);
    QFETCH(QString, label);
    QFETCH(QString, colour);
    FHub->ServeJson(kTree, HfTreeJson({{"file", "Big-Q4_K_M.gguf", size}}));
    THardwareInfo hardware = Machine(nvidia ? vramMB : 0, ramMB);
    if (!nvidia && vramMB > 0) hardware.Gpus = {{"AMD Radeon Test", vramMB, false}};
    auto w = Open(hardware);
    List(*w);
    QTableWidgetItem* cell = Files(*w)->item(0, ColFit);
    QCOMPARE(cell->text(), QString::fromUtf8("● ") + label);
    QCOMPARE(cell->foreground().color(), QColor(colour));
    // The numbers behind it, in MB as the main window shows them.
    QVERIFY2(cell->toolTip().startsWith("Memoria stimata: "), qPrintable(cell->toolTip()));
    QVERIFY(cell->toolTip().contains("Margine: 512 MB"));
  }

  void suggestedQuantisationIsPreselected_data() {
    QTest::addColumn<qint64>("vramMB");
    QTest::addColumn<qint64>("ramMB");
    QTest::addColumn<int>("row");
    QTest::newRow("largest in VRAM") << qint64(6144) << qint64(32768) << 1;
    QTest::newRow("largest in RAM without GPU") << qint64(0) << qint64(10240) << 2;
    QTest::newRow("all in VRAM") << qint64(24576) << qint64(32768) << 3;
    QTest::newRow("nothing fits") << qint64(0) << qint64(1024) << -1;
  }
  void suggestedQuantisationIsPreselected() {
    QFETCH(qint64, vramMB);
    QFETCH(qint64, ramMB);
    QFETCH(int, row);
    FHub->ServeJson(kTree, HfTreeJson({{"file", "Big-Q2_K.gguf", 2 * kGiB},
                                       {"file", "Big-Q4_K_M.gguf", 4 * kGiB},
                                       {"file", "Big-Q8_0.gguf", 7 * kGiB},
                                       {"file", "Big-F16.gguf", 14 * kGiB}}));
    auto w = Open(Machine(vramMB, ramMB));
    List(*w);
    QCOMPARE(SelectedRow(*w), row);
    for (int r = 0; r < 4; ++r)
      QCOMPARE(Cell(*w, r, ColNotes), r == row ? QString("consigliato") : QString());
  }

  void filesAlreadyDownloadedAreMarked() {
    FHub->ServeJson(kTree, HfTreeJson({{"file", "Q4/Big-Q4_K_M.gguf", 1000},
                                       {"file", "Big-Q8_0.gguf", 2000},
                                       {"file", PartName(1), 10},
                                       {"file", PartName(2), 20},
                                       {"file", PartName(3), 30}}));
    fs::create_directories(Models());
    WriteFile(Models() + "Big-Q4_K_M.gguf", std::string(1000, 'q'));
    WriteFile(Models() + "Big-Q8_0.gguf", std::string(1500, 'q'));  // cut short: not it
    for (int part = 1; part <= 3; ++part)
      WriteFile(Models() + PartName(part), std::string(part * 10, 'p'));
    auto w = Open(Machine(0, 0));  // nothing fits: no suggestion in the notes
    List(*w);
    QCOMPARE(Files(*w)->rowCount(), 3);
    const QString present = QString::fromUtf8("già scaricato");
    QCOMPARE(Cell(*w, 0, ColNotes), present);
    QCOMPARE(Cell(*w, 1, ColNotes), QString());
    QCOMPARE(Cell(*w, 2, ColFile), QString("Big-Q4_K_M (3 parti)"));
    QCOMPARE(Cell(*w, 2, ColNotes), present);
  }

  // "Pausa" keeps what has come: the bar and the line are emptied, the row says how much
  // is kept and offers "Riprendi", which asks the hub for the rest only. Other downloads
  // go on meanwhile, and listing again empties what an ended download showed.
  void progressLinePauseAndResume() {
    SetDecimalSeparator(',');  // the user's regional format
    const int64_t size = 64LL << 20;
    const std::string path = std::string(kResolve) + "Big-Q4_K_M.gguf";
    ServeResumableModel(path, size, std::chrono::milliseconds(10));
    FHub->ServeFile(std::string(kResolve) + "Big-Q2_K.gguf", "small model");
    FHub->ServeJson(kTree,
                    HfTreeJson({{"file", "Big-Q4_K_M.gguf", size}, {"file", "Big-Q2_K.gguf", 11}}));
    auto w = Open();
    List(*w);
    auto* line = Find<QLabel>(w.get(), "lblHfProgress");
    auto* bar = Find<QProgressBar>(w.get(), "pbHfDownload");
    auto* pause = Find<QPushButton>(w.get(), "btnHfPause");
    auto* download = Find<QPushButton>(w.get(), "btnDownloadHf");
    auto* discard = Find<QPushButton>(w.get(), "btnDeletePartial");
    QCOMPARE(pause->text(), QString("&Pausa"));
    QCOMPARE(discard->text(), QString("&Elimina parziale"));
    QVERIFY(!pause->isEnabled());
    QVERIFY(!discard->isEnabled());
    QCOMPARE(line->text(), QString());

    Files(*w)->selectRow(0);
    QCOMPARE(download->text(), QString("&Scarica selezionato"));
    download->click();
    QVERIFY(pause->isEnabled());
    QVERIFY(!download->isEnabled());
    // Percentage, sizes, speed and time left, as the user's settings write numbers.
    static const QRegularExpression full(
        QString::fromUtf8("^\\d+% — \\d+(,\\d)? (KB|MB) di 64,0 MB — \\d+(,\\d)? (KB|MB)/s — "
                          "(\\d+ s|\\d+ min \\d\\d s|\\d+ h \\d\\d min) rimanenti$"));
    QTRY_VERIFY2_WITH_TIMEOUT(full.match(line->text()).hasMatch(), qPrintable(line->text()), 20000);

    pause->click();
    QVERIFY(!pause->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(Cell(*w, 0, ColNotes).contains("parziale: "), 20000);
    const std::string partial = Models() + "Big-Q4_K_M.gguf.part";
    QVERIFY(fs::exists(partial));
    const auto kept = static_cast<int64_t>(fs::file_size(partial));
    QVERIFY(kept > 0 && kept < size);
    QCOMPARE(Cell(*w, 0, ColNotes), "consigliato, parziale: " + Q(FormatBytes(kept)));
    QVERIFY(LogLines(*w).contains("Download modello in pausa."));
    QCOMPARE(LastLog(*w), QString::fromUtf8("Scaricati %1 di %2: \"Riprendi\" continua da lì.")
                              .arg(Q(FormatBytes(kept)), Q(FormatBytes(size))));
    QVERIFY(FDialogs->Messages.isEmpty());
    QCOMPARE(line->text(), QString());
    QCOMPARE(bar->value(), 0);
    QCOMPARE(download->text(), QString("&Riprendi"));
    QVERIFY(download->isEnabled());
    QVERIFY(discard->isEnabled());
    QVERIFY(!fs::exists(Models() + "Big-Q4_K_M.gguf"));

    // Only that download stopped: another row downloads in full.
    Files(*w)->selectRow(1);
    QCOMPARE(download->text(), QString("&Scarica selezionato"));
    QVERIFY(!discard->isEnabled());
    download->click();
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages, QStringList{"Download modello completato."},
                              20000);
    QCOMPARE(ReadFile(Models() + "Big-Q2_K.gguf"), std::string("small model"));
    QVERIFY(!pause->isEnabled());
    QVERIFY(line->text().startsWith("100% — "));

    // "Riprendi" asks for the rest only, under the validator the first bytes came with.
    Files(*w)->selectRow(0);
    QCOMPARE(download->text(), QString("&Riprendi"));
    FHub->ClearRequests();
    download->click();
    QTRY_COMPARE_WITH_TIMEOUT(FDialogs->Messages.size(), 2, 30000);
    QCOMPARE(FDialogs->Messages[1], QString("Download modello completato."));
    const auto requests = FHub->RequestsFor(path);
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(Q(requests[0].Header("Range").value_or("")), QString("bytes=%1-").arg(kept));
    QCOMPARE(Q(requests[0].Header("If-Range").value_or("")), Q(ModelETag()));
    QVERIFY(ReadFile(Models() + "Big-Q4_K_M.gguf") == GeneratedBody(size));
    QVERIFY(!fs::exists(partial));
    QCOMPARE(Cell(*w, 0, ColNotes), QString::fromUtf8("consigliato, già scaricato"));
    QCOMPARE(download->text(), QString("&Scarica selezionato"));
    QVERIFY(!discard->isEnabled());
    QCOMPARE(bar->value(), 100);

    // Listing again: the bar and the line of the download that ended are emptied.
    List(*w);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(line->text(), QString());
    Find<QPushButton>(w.get(), "btnClose")->click();
    QVERIFY(FDialogs->Questions.isEmpty());
    SetDecimalSeparator('.');
  }

  // "Elimina parziale" asks first; then the partial file and its validator go and the
  // next download starts from the first byte.
  void discardingWhatAPauseLeft() {
    const int64_t size = 64LL << 20;
    const std::string path = std::string(kResolve) + "Big-Q4_K_M.gguf";
    ServeResumableModel(path, size, std::chrono::milliseconds(10));
    FHub->ServeJson(kTree, HfTreeJson({{"file", "Big-Q4_K_M.gguf", size}}));
    auto w = Open();
    List(*w);
    auto* pause = Find<QPushButton>(w.get(), "btnHfPause");
    auto* download = Find<QPushButton>(w.get(), "btnDownloadHf");
    auto* discard = Find<QPushButton>(w.get(), "btnDeletePartial");
    download->click();  // the suggested row, selected by the listing
    QTRY_VERIFY_WITH_TIMEOUT(!Find<QLabel>(w.get(), "lblHfProgress")->text().isEmpty(), 20000);
    pause->click();
    QTRY_VERIFY_WITH_TIMEOUT(discard->isEnabled(), 20000);
    const std::string partial = Models() + "Big-Q4_K_M.gguf.part";
    const auto kept = static_cast<int64_t>(fs::file_size(partial));

    // No: nothing goes, nothing is started.
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 10000);
    discard->click();
    const QString question =
        QString::fromUtf8(
            "Eliminare la parte già scaricata di Big-Q4_K_M.gguf (%1)? Il download "
            "dovrà ricominciare da zero.")
            .arg(Q(FormatBytes(kept)));
    QCOMPARE(FDialogs->Questions, QStringList{question});
    QCOMPARE(ActiveWorkers(), 0);
    QVERIFY(fs::exists(partial));

    FDialogs->Answers = {true};
    discard->click();
    QTRY_COMPARE_WITH_TIMEOUT(Cell(*w, 0, ColNotes), QString("consigliato"), 10000);
    QCOMPARE(LastLog(*w), QString("Eliminata la parte scaricata di Big-Q4_K_M.gguf."));
    QVERIFY(!fs::exists(partial));
    QVERIFY(!fs::exists(partial + ".meta"));
    QCOMPARE(download->text(), QString("&Scarica selezionato"));
    QVERIFY(!discard->isEnabled());
    QVERIFY(FDialogs->Messages.isEmpty());

    // The next download asks for the whole file.
    FHub->ClearRequests();
    download->click();
    QTRY_COMPARE_WITH_TIMEOUT(FHub->RequestCount(path), std::size_t(1), 10000);
    QVERIFY(!FHub->RequestsFor(path)[0].Header("Range").has_value());
    pause->click();
    QTRY_VERIFY_WITH_TIMEOUT(download->isEnabled(), 20000);
  }

  // Closing the window during a download pauses it: the next window lists the row with
  // what it kept and offers to go on.
  void aDownloadStoppedByClosingIsOfferedInTheNextWindow() {
    const int64_t size = 64LL << 20;
    ServeResumableModel(std::string(kResolve) + "Big-Q4_K_M.gguf", size,
                        std::chrono::milliseconds(10));
    FHub->ServeJson(kTree, HfTreeJson({{"file", "Big-Q4_K_M.gguf", size}}));
    const std::string partial = Models() + "Big-Q4_K_M.gguf.part";
    {
      auto w = Open();
      List(*w);
      Find<QPushButton>(w.get(), "btnDownloadHf")->click();
      QTRY_VERIFY_WITH_TIMEOUT(!Find<QLabel>(w.get(), "lblHfProgress")->text().isEmpty(), 20000);
      FDialogs->Answers = {true};
      w->close();
      QCOMPARE(FDialogs->Questions,
               QStringList{QString::fromUtf8(
                   "Un download è ancora in corso. Interromperlo e chiudere la finestra? La parte "
                   "del modello già scaricata resta su disco: si potrà riprendere.")});
      QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    }
    QVERIFY(fs::exists(partial));
    const auto kept = static_cast<int64_t>(fs::file_size(partial));
    QVERIFY(kept > 0);

    auto w = Open();
    List(*w);
    QCOMPARE(SelectedRow(*w), 0);
    QCOMPARE(Cell(*w, 0, ColNotes), "consigliato, parziale: " + Q(FormatBytes(kept)));
    QCOMPARE(Find<QPushButton>(w.get(), "btnDownloadHf")->text(), QString("&Riprendi"));
    QVERIFY(Find<QPushButton>(w.get(), "btnDeletePartial")->isEnabled());
  }

  // On the small screens people have, the suggested row is in sight whatever its place,
  // and so are the notes, without scrolling sideways; the list shows several rows.
  void suggestedRowIsInSightOnASmallScreen_data() {
    QTest::addColumn<int>("height");  // what the screen leaves the window's inside
    // Both less a title bar (32) and a taskbar (48).
    QTest::newRow("1366x768") << 768 - 32 - 48;
    QTest::newRow("1920x1080 at 150%") << 720 - 32 - 48;
  }
  void suggestedRowIsInSightOnASmallScreen() {
    QFETCH(int, height);
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1366, 768));
    std::vector<TFakeTreeEntry> tree;
    for (int i = 1; i <= 30; ++i)
      tree.push_back({"file", "Big-v" + std::to_string(100 + i) + "-Q4_K_M.gguf", i * kGiB / 4});
    FHub->ServeJson(kTree, HfTreeJson(tree));
    // 6 GiB of VRAM: the largest that fits with the margin is the 22nd, 5.5 GiB.
    auto w = Open(Machine(6144, 32768));
    w->resize(w->width(), height);
    QTRY_COMPARE_WITH_TIMEOUT(w->height(), height, 10000);
    List(*w);
    QCOMPARE(Files(*w)->rowCount(), 30);
    const int row = SelectedRow(*w);
    QCOMPARE(row, 21);
    QCOMPARE(Cell(*w, row, ColNotes), QString("consigliato"));
    QTableWidget* files = Files(*w);
    const QRect notes = files->visualRect(files->model()->index(row, ColNotes));
    QVERIFY2(files->viewport()->rect().contains(notes), qPrintable(QDebug::toString(notes)));
    QVERIFY(!files->horizontalScrollBar()->isVisible());
    QVERIFY2(files->viewport()->height() >= 5 * files->rowHeight(0),
             qPrintable(QString::number(files->viewport()->height())));
    // A long name gives way, whole in its tooltip.
    QCOMPARE(files->item(0, ColFile)->toolTip(), QString("Big-v101-Q4_K_M.gguf"));
  }

  // Progress arriving as fast as a transfer reports it: the line changes at most four
  // times a second, and does change while the bytes keep coming.
  void progressLineIsThrottled() {
    TDownloadProgress progress(nullptr, "bar", "line", "stop", TStopKind::Cancel);
    const TAsyncGuardPtr guard = NewAsyncGuard();
    const auto started = std::chrono::steady_clock::now();
    const TWorkCallbacks callbacks = progress.Start(guard, {});
    QStringList shown;
    int64_t done = 0;
    const int64_t total = int64_t(1) << 40;
    const bool changed = PumpUiUntil([&] {
      callbacks.Progress(done += 4096, total);
      RunPendingUi();
      const QString text = progress.TextLine()->text();
      if (!text.isEmpty() && (shown.isEmpty() || shown.last() != text)) shown << text;
      return shown.size() >= 4;
    });
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    QVERIFY2(changed, qPrintable(shown.join(" | ")));
    // Four lines shown need at least three intervals of 250 ms between them.
    QVERIFY2(elapsed >= std::chrono::milliseconds(3 * 250), qPrintable(shown.join(" | ")));
    // The last report of a download always shows.
    callbacks.Progress(total, total);
    RunPendingUi();
    QVERIFY(progress.TextLine()->text().startsWith("100% — "));
    progress.Finish(true);
    QVERIFY(!progress.StopButton()->isEnabled());
    guard->Invalidate();
  }
};

// The offscreen platform takes its screen from a configuration named when it starts.
int main(int argc, char** argv) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.isEmpty() || platform == "offscreen") {
    const QString screen =
        QString::fromUtf8(TOVIMERE_TEST_SOURCE_DIR) + "/ui/screens/laptop-1366x768.json";
    if (!QFileInfo::exists(screen)) qFatal("screen configuration missing: %s", qPrintable(screen));
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screen).toUtf8());
  }
  QApplication app(argc, argv);
  ModelPanelTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "model_panel_test.moc"
