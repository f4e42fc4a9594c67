// The main window's model list: rows with the facts of each GGUF header, projectors hidden
// and passed to the server, the fit marker against the machine's memory, the context limit
// and the library actions.

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "UiTestSupport.h"
#include "core/uNumberFormat.h"
#include "discovery/uModelLibrary.h"
#include "discovery/uModelScanner.h"
#include "platform/uPaths.h"
#include "support/GgufWriter.h"
#include "ui/uMain.h"

namespace fs = std::filesystem;

namespace {

constexpr qint64 kGiB = 1024LL * 1024 * 1024;

// A model header as converters write it; no block count, so no KV cache unless asked.
TGgufWriter ModelHeader(const std::string& name, uint32_t context) {
  return TGgufWriter()
      .Text("general.architecture", "llama")
      .Text("general.type", "model")
      .Text("general.name", name)
      .Text("general.size_label", "8B")
      .U32("general.file_type", 15)
      .U32("llama.context_length", context);
}

}  // namespace

// Each test starts from an empty temporary program folder and bare machine options made in init(),
// and cleanup() drops them only after background work has ended and queued UI results have run.
class ModelListTest : public QObject {
  Q_OBJECT

 private:
  // Program() returns this folder's path, and Models() and Ini() append to it directly, so that
  // path has to end in a separator.
  std::unique_ptr<TTempDir> FDir;
  // Records the messages, errors, questions and opened URLs the window would show; Answers
  // supplies the replies to questions, and with no answer queued a question is declined, as
  // deleteRefusedWhileRunningThenDone relies on.
  std::unique_ptr<TDialogRecorder> FDialogs;
  // Passed to every window built by NewWindow(); init() sets it to a bare machine and SetMachine()
  // replaces it whole.
  THardwareDetectOptions FMachine;

  std::string Program() const { return FDir->Path(); }
  std::string Models() const { return Program() + "models/"; }
  std::string Ini() const { return Program() + "config.ini"; }

  // A GGUF file of `size` bytes (sparse beyond the header).
  void AddGguf(const std::string& relative, const TGgufWriter& header, int64_t size = 0) {
    // The path is under the models folder, so subfolders in `relative` put the file in a subfolder
    // of the library.
    const std::string path = Models() + relative;
    WriteFile(path, header.Bytes());
    // Growing the file after the header lets the size facts be tested without writing gigabytes;
    // with size 0 the file is the header alone.
    if (size > 0) fs::resize_file(path, static_cast<std::uintmax_t>(size));
  }
  // The machine the window detects: an NVIDIA GPU with `vramMB` (none for 0) and RAM.
  const TReservedPort FPort;
  // Starts again from a bare machine, so a GPU set by an earlier call does not remain when vramMB
  // is 0.
  void SetMachine(int64_t vramMB, int64_t ramAvailableMB) {
    FMachine = BareMachine(*FDir);
    const std::string meminfo = Program() + "meminfo";
    // The meminfo file is in kB: available is ramAvailableMB × 1024 and total is twice that, e.g.
    // 16384 MB gives 16777216 kB available and 33554432 kB total, which is why
    // fitMarkerForTheMachine expects the RAM label to show 2 × ramMB as the total.
    WriteFile(meminfo, "MemTotal: " + std::to_string(ramAvailableMB * 2048) +
                           " kB\nMemAvailable: " + std::to_string(ramAvailableMB * 1024) + " kB\n");
    FMachine.MeminfoFile = meminfo;
    if (vramMB > 0) {
      // A script per VRAM amount that prints one line with a name and the memory in MiB; owner_all
      // below makes it executable.
      const std::string smi = Program() + "nvidia-smi-" + std::to_string(vramMB);
      WriteFile(smi, "#!/bin/sh\necho 'NVIDIA Prova, " + std::to_string(vramMB) + " MiB'\n");
      fs::permissions(smi, fs::perms::owner_all);
      FMachine.NvidiaSmi = smi;
    }
  }
  // Builds the window, then waits up to 20 s for every worker to finish and runs the queued UI
  // work, so the rows already carry the header facts when the test reads them; a timeout aborts
  // the whole run.
  std::unique_ptr<TfrmMain> NewWindow() {
    auto w = std::make_unique<TfrmMain>(Program(), FMachine);
    // Every header read and the hardware detected: the rows carry the facts.
    if (!QTest::qWaitFor([] { return ActiveWorkers() == 0; }, 20000)) qFatal("workers still busy");
    RunPendingUi();
    return w;
  }
  // Puts the fake server where the window looks for a CPU engine and overwrites config.ini with
  // only the reserved port, so settings a test needs in the ini must be written after this call.
  void InstallEngine() {
    fs::create_directories(Program() + "bin/cpu");
    fs::copy_file(TOVIMERE_FAKE_LLAMA_SERVER, Program() + "bin/cpu/llama-server",
                  fs::copy_options::overwrite_existing);
    WriteFile(Ini(), "[Params]\nPort=" + std::to_string(FPort.Port()) + "\n");
  }
  // The full row text sits in the tooltip role, because the displayed text may be shortened.
  static QStringList Tooltips(QComboBox* combo) {
    QStringList rows;
    for (int i = 0; i < combo->count(); ++i) rows << combo->itemData(i, Qt::ToolTipRole).toString();
    return rows;
  }
  // Selects the first row whose full text starts with `start`, so the prefix must be unambiguous;
  // a missing row aborts the run.
  static void Select(QComboBox* combo, const QString& start) {
    const QStringList rows = Tooltips(combo);
    for (int i = 0; i < rows.size(); ++i)
      if (rows[i].startsWith(start)) return combo->setCurrentIndex(i);
    qFatal("no row starts with %s", qPrintable(start));
  }

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }

  // A comma decimal separator makes sizes read like "7,20 GB"; unsetting the variable keeps the
  // fake server from writing its arguments into a file named by an earlier test.
  void init() {
    FDir = std::make_unique<TTempDir>();
    FDialogs = std::make_unique<TDialogRecorder>();
    FMachine = BareMachine(*FDir);
    SetDecimalSeparator(',');
    qunsetenv("FAKE_LLAMA_INFO_FILE");
  }
  // Waits for background work to end before the window's leftovers run and the temporary folder is
  // removed.
  void cleanup() {
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    RunPendingUi();
    FDialogs.reset();
    FDir.reset();
  }

  void rowsWithFactsProjectorsHiddenSelectionByPath() {
    // 7730941133 bytes ÷ 1073741824 is about 7.2, shown as "7,20 GB" in the row checked below.
    AddGguf("llama-8b-Q4_K_M.gguf", ModelHeader("Llama Prova", 131072), 7730941133);
    // The first part is 3 GiB and the second 1 GiB; the single row for the set reports their sum,
    // "4,00 GB".
    AddGguf("big-00001-of-00002.gguf", ModelHeader("Grande", 4096), 3 * kGiB);
    AddGguf("big-00002-of-00002.gguf", TGgufWriter(), kGiB);
    AddGguf("vision/vis-Q4_K_M.gguf", ModelHeader("Vis", 8192));
    AddGguf("vision/mmproj-vis-f16.gguf",
            TGgufWriter().Text("general.architecture", "clip").Text("general.type", "mmproj"));
    // Eight bytes only, so no header facts can be read; the row falls back to what the file name
    // gives, quantisation Q8_0 and "7B", marked as an estimate.
    WriteFile(Models() + "broken-7B-Q8_0.gguf", std::string("GGUF\x09\0\0\0", 8));
    const std::string longName = std::string(200, 'n') + ".gguf";
    AddGguf(longName, ModelHeader("Lungo", 4096));
    // Stored selection, matched by full path rather than by row position.
    WriteFile(Ini(), "[Params]\nLastModelPath=" + Models() + "vision/vis-Q4_K_M.gguf\n");

    auto w = NewWindow();
    auto* combo = Find<QComboBox>(w.get(), "cmbModel");
    // The rows are the library's, in its order.
    THeaderCache cache;
    // The expected rows come straight from the library with a fresh header cache, so the combo
    // must match its text and order exactly.
    const TModelLibrary library = LoadModelLibrary(Models(), cache, 1);
    QStringList expected;
    for (const TLibraryEntry& entry : library.Entries)
      expected << QString::fromStdString(entry.RowText);
    QCOMPARE(Tooltips(combo), expected);
    // Five rows: llama-8b, the split set once, vis, broken and the long name; the projector has no
    // row of its own.
    QCOMPARE(combo->count(), 5);  // the split set once, the projector hidden
    QVERIFY(expected.filter("mmproj-vis-f16.gguf").size() == 1);  // named on its model's row
    // The projector's name appears only inside the vis model's row, which starts with
    // "vision/vis", not "vision/mmproj".
    QVERIFY(!expected.filter("mmproj").first().startsWith("vision/mmproj"));
    QCOMPARE(expected.filter("llama-8b").first(),
             QString("llama-8b-Q4_K_M.gguf — 7,20 GB — Q4_K_M — 8B — ctx 131072"));
    QVERIFY(expected.filter("big-00001").first().contains("4,00 GB"));
    QCOMPARE(expected.filter("broken").first(),
             QString("broken-7B-Q8_0.gguf — 0 MB — Q8_0 — 7B (stima dal nome del file)"));

    // A long name is shortened in the combo, not the window widened; the tooltip has it all.
    const int longRow =
        static_cast<int>(expected.indexOf(expected.filter(QString(200, QChar('n'))).value(0)));
    QVERIFY(longRow >= 0);
    // U+2026 is the ellipsis the combo puts in place of the cut part of the long name.
    QVERIFY(combo->itemText(longRow).contains(QChar(0x2026)));
    QVERIFY(combo->itemText(longRow).size() < Tooltips(combo)[longRow].size());
    QVERIFY(w->sizeHint().width() < 1000);

    // The model chosen last time, by its path, through the refresh too.
    QVERIFY(combo->currentText().startsWith("vision/vis-Q4_K_M.gguf"));
    // The combo's own tooltip follows the current row's full text.
    QCOMPARE(combo->toolTip(), Tooltips(combo)[combo->currentIndex()]);
    // Selection is checked right after the click and again after the rescan's workers and queued
    // UI have finished, so it must survive both stages.
    Find<QPushButton>(w.get(), "btnRefreshModels")->click();
    QVERIFY(combo->currentText().startsWith("vision/vis-Q4_K_M.gguf"));
    QTRY_COMPARE_WITH_TIMEOUT(ActiveWorkers(), 0, 20000);
    RunPendingUi();
    QVERIFY(combo->currentText().startsWith("vision/vis-Q4_K_M.gguf"));
    QVERIFY(FDialogs->Messages.isEmpty());
  }

  // Only vis has a projector beside it; the text model must start without one.
  void projectorPassedToTheServer() {
    AddGguf("vision/vis-Q4_K_M.gguf", ModelHeader("Vis", 8192));
    AddGguf("vision/mmproj-vis-f16.gguf",
            TGgufWriter().Text("general.architecture", "clip").Text("general.type", "mmproj"));
    AddGguf("text.gguf", ModelHeader("Testo", 8192));
    InstallEngine();
    const std::string info = Program() + "server-info";
    // The fake server writes each argument it received as an "arg=" line into this file.
    qputenv("FAKE_LLAMA_INFO_FILE", info.c_str());
    auto w = NewWindow();
    auto* combo = Find<QComboBox>(w.get(), "cmbModel");
    // Two rows: the vis model and the text model; the projector is hidden.
    QCOMPARE(combo->count(), 2);
    const std::string projector = Models() + "vision/mmproj-vis-f16.gguf";

    Select(combo, "vision/vis");
    Find<QPushButton>(w.get(), "btnStart")->click();
    // The log shows the command line with the projector path in quotes.
    const QString log = Find<QPlainTextEdit>(w.get(), "memLog")->toPlainText();
    QVERIFY(log.contains(QString::fromStdString(" --mmproj \"" + projector + "\"")));
    // The wait ends once the server has written its arguments; the next check requires "--mmproj"
    // immediately followed by the path.
    QTRY_VERIFY_WITH_TIMEOUT(ReadFile(info).find("arg=" + projector) != std::string::npos, 10000);
    QVERIFY(ReadFile(info).find("arg=--mmproj\narg=" + projector + "\n") != std::string::npos);
    // Starting stores the selected model's path, not the projector's.
    QCOMPARE(w->Config().LastModelPath, Models() + "vision/vis-Q4_K_M.gguf");
    Find<QPushButton>(w.get(), "btnStop")->click();

    // A text model goes without one.
    fs::remove(info);
    Select(combo, "text.gguf");
    Find<QPushButton>(w.get(), "btnStart")->click();
    // The info file was removed, so waiting for "-m" means the second server has written its own
    // arguments.
    QTRY_VERIFY_WITH_TIMEOUT(ReadFile(info).find("arg=-m\n") != std::string::npos, 10000);
    QVERIFY(ReadFile(info).find("--mmproj") == std::string::npos);
    Find<QPushButton>(w.get(), "btnStop")->click();
  }

  // Only part 1 of 2 exists: starting is refused with one error and nothing reaches the log.
  void incompleteSplitSetCannotStart() {
    AddGguf("half-00001-of-00002.gguf", ModelHeader("Metà", 4096));
    InstallEngine();
    auto w = NewWindow();
    Find<QPushButton>(w.get(), "btnStart")->click();
    QCOMPARE(FDialogs->Errors.size(), 1);
    QVERIFY(FDialogs->Errors.first().startsWith("Questo modello non può essere avviato: "));
    QVERIFY(Find<QPlainTextEdit>(w.get(), "memLog")->toPlainText().isEmpty());
  }

  // VRAM 8192 MB and RAM 16384 MB in most rows; 8 GiB equals 8192 MB exactly yet is marked
  // partial, and 20 GiB fits neither 8 GiB of VRAM alone nor 16 GiB of RAM alone.
  void fitMarkerForTheMachine_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("vramMB");
    QTest::addColumn<qint64>("ramMB");
    QTest::addColumn<QString>("label");
    QTest::newRow("in VRAM") << 2 * kGiB << qint64(8192) << qint64(16384) << "entra in VRAM";
    QTest::newRow("margin counts")
        << 8 * kGiB << qint64(8192) << qint64(16384) << "parziale: GPU + RAM";
    QTest::newRow("GPU and RAM") << 20 * kGiB << qint64(8192) << qint64(16384)
                                 << "parziale: GPU + RAM";
    QTest::newRow("no GPU") << 10 * kGiB << qint64(0) << qint64(16384) << "solo CPU (RAM)";
    QTest::newRow("too big") << 30 * kGiB << qint64(8192) << qint64(16384)
                             << "troppo grande per questo PC";
    QTest::newRow("too big for RAM alone")
        << 20 * kGiB << qint64(0) << qint64(16384) << "troppo grande per questo PC";
  }
  void fitMarkerForTheMachine() {
    QFETCH(qint64, size);
    QFETCH(qint64, vramMB);
    QFETCH(qint64, ramMB);
    QFETCH(QString, label);
    AddGguf("m.gguf", ModelHeader("M", 4096), size);
    // The machine is set before the window is built, because the window detects it only when
    // created.
    SetMachine(vramMB, ramMB);
    auto w = NewWindow();
    auto* fit = Find<QLabel>(w.get(), "lblModelFit");
    // Marker text is a bullet and a space followed by the label.
    QCOMPARE(fit->text(), QString::fromUtf8("● ") + label);
    QVERIFY(!fit->toolTip().isEmpty());
    QVERIFY(!fit->styleSheet().isEmpty());
    QCOMPARE(Find<QLabel>(w.get(), "lblRam")->text(),
             QString::fromStdString("RAM: " + FormatSizeMB(2 * ramMB) + " totali, " +
                                    FormatSizeMB(ramMB) + " disponibili"));
  }

  void contextDecidesFitAndLimit() {
    // 32 layers of 4096 with full heads: 16 GiB of KV cache at 32768 tokens.
    AddGguf("kv.gguf",
            ModelHeader("KV", 32768)
                .U32("llama.block_count", 32)
                .U32("llama.embedding_length", 4096)
                .U32("llama.attention.head_count", 32)
                .U32("llama.attention.head_count_kv", 32),
            kGiB);
    // Header states a context of 2048, which becomes this model's ceiling.
    AddGguf("small.gguf", ModelHeader("Piccolo", 2048));
    AddGguf("plain.gguf", TGgufWriter().Text("general.architecture", "llama"));
    SetMachine(8192, 32768);
    auto w = NewWindow();
    auto* combo = Find<QComboBox>(w.get(), "cmbModel");
    auto* context = Find<QSpinBox>(w.get(), "seContextSize");
    auto* fit = Find<QLabel>(w.get(), "lblModelFit");
    Select(combo, "kv.gguf");
    // The ceiling is the header's context_length.
    QCOMPARE(context->maximum(), 32768);
    context->setValue(2048);
    // The KV cache grows with tokens: at 2048 it is 16 GiB × 2048 ÷ 32768 = 1 GiB, plus the 1 GiB
    // file, 2 GiB within 8 GiB of VRAM; at 32768 it is 17 GiB, more than the VRAM but within VRAM
    // plus RAM.
    QCOMPARE(fit->text(), QString::fromUtf8("● entra in VRAM"));
    context->setValue(32768);
    QCOMPARE(fit->text(), QString::fromUtf8("● parziale: GPU + RAM"));

    Select(combo, "small.gguf");
    QCOMPARE(context->maximum(), 2048);
    // The value is clamped down to the new ceiling.
    QCOMPARE(context->value(), 2048);
    Select(combo, "plain.gguf");  // states no context length
    // A header without a context length gets a ceiling of 131072.
    QCOMPARE(context->maximum(), 131072);
  }

  void modelLimitBoundsTheContextShownNotTheOneStored() {
    AddGguf("small.gguf", ModelHeader("Piccolo", 2048));
    AddGguf("plain.gguf", TGgufWriter().Text("general.architecture", "llama"));
    WriteFile(Ini(), "[Params]\nContextSize=32768\n");
    auto w = NewWindow();
    auto* combo = Find<QComboBox>(w.get(), "cmbModel");
    auto* context = Find<QSpinBox>(w.get(), "seContextSize");
    Select(combo, "small.gguf");
    // The ceiling may be applied after the selection's work completes, hence the wait.
    QTRY_COMPARE_WITH_TIMEOUT(context->maximum(), 2048, 10000);
    QCOMPARE(context->value(), 2048);
    QVERIFY(context->toolTip().contains("2048"));
    // Another model that takes more: the stored value comes back.
    Select(combo, "plain.gguf");
    // Clamping is only on screen: a model allowing more shows the stored 32768 again.
    QCOMPARE(context->value(), 32768);
    Select(combo, "small.gguf");
    // The choice is saved when it is made, not only at a start or at the end.
    QVERIFY(ReadFile(Ini()).find("LastModelPath=" + Models() + "small.gguf\n") !=
            std::string::npos);
    w->close();
    // Closing writes the stored context, 32768, not the 2048 shown for the small model.
    QVERIFY(ReadFile(Ini()).find("ContextSize=32768\n") != std::string::npos);
  }

  void aFileThatIsNoModelIsMarkedAndNotStarted() {
    // A page saved under a .gguf name: the row says it is not a valid GGUF model and starting is
    // refused.
    WriteFile(Models() + "pagina.gguf", "<html>not found</html>");
    InstallEngine();
    auto w = NewWindow();
    auto* combo = Find<QComboBox>(w.get(), "cmbModel");
    QTRY_VERIFY_WITH_TIMEOUT(Tooltips(combo).join("").contains("non è un modello GGUF valido"),
                             10000);
    Find<QPushButton>(w.get(), "btnStart")->click();
    QCOMPARE(FDialogs->Errors.size(), 1);
    QVERIFY(FDialogs->Errors[0].contains("non è un modello GGUF valido"));
    QVERIFY(!Find<QPushButton>(w.get(), "btnStop")->isEnabled());
  }

  void deleteRefusedWhileRunningThenDone() {
    AddGguf("a.gguf", ModelHeader("A", 4096));
    AddGguf("b.gguf", ModelHeader("B", 4096));
    InstallEngine();
    auto w = NewWindow();
    auto* combo = Find<QComboBox>(w.get(), "cmbModel");
    Select(combo, "a.gguf");
    Find<QPushButton>(w.get(), "btnStart")->click();
    QVERIFY(Find<QPushButton>(w.get(), "btnStop")->isEnabled());
    // Deleting the running model is refused with an error and no question, and the file stays.
    Find<QPushButton>(w.get(), "btnDeleteModel")->click();
    QCOMPARE(FDialogs->Errors.size(), 1);
    QVERIFY(FDialogs->Questions.isEmpty());
    QVERIFY(fs::exists(Models() + "a.gguf"));

    // Another model may go meanwhile; No keeps it.
    Select(combo, "b.gguf");
    // No answer is queued, so the question is declined and b.gguf stays.
    Find<QPushButton>(w.get(), "btnDeleteModel")->click();
    QCOMPARE(FDialogs->Questions.size(), 1);
    QVERIFY(FDialogs->Questions.first().contains("\"b.gguf\""));
    QVERIFY(fs::exists(Models() + "b.gguf"));
    // Answers the next question yes; deletion then runs in the background, hence the wait for one
    // row.
    FDialogs->Answers = {true};
    Find<QPushButton>(w.get(), "btnDeleteModel")->click();
    QTRY_COMPARE_WITH_TIMEOUT(combo->count(), 1, 10000);
    QVERIFY(!fs::exists(Models() + "b.gguf"));

    // Once stopped, the model it ran may go too.
    Find<QPushButton>(w.get(), "btnStop")->click();
    FDialogs->Answers = {true};
    Find<QPushButton>(w.get(), "btnDeleteModel")->click();
    QTRY_COMPARE_WITH_TIMEOUT(combo->count(), 0, 10000);
    QVERIFY(!fs::exists(Models() + "a.gguf"));
    // Still the single error from the refused delete.
    QCOMPARE(FDialogs->Errors.size(), 1);
    // With no rows left there is nothing to delete.
    QVERIFY(!Find<QPushButton>(w.get(), "btnDeleteModel")->isEnabled());
  }

  void deleteASplitSet() {
    AddGguf("set-00001-of-00003.gguf", ModelHeader("Serie", 4096));
    AddGguf("set-00002-of-00003.gguf", TGgufWriter());
    AddGguf("set-00003-of-00003.gguf", TGgufWriter());
    AddGguf("other.gguf", ModelHeader("Altro", 4096));
    auto w = NewWindow();
    auto* combo = Find<QComboBox>(w.get(), "cmbModel");
    Select(combo, "set-00001");
    FDialogs->Answers = {true};
    Find<QPushButton>(w.get(), "btnDeleteModel")->click();
    // The question counts every part of the set, "3 file", and all three parts go while other.gguf
    // stays.
    QVERIFY(FDialogs->Questions.first().contains("3 file"));
    QTRY_COMPARE_WITH_TIMEOUT(combo->count(), 1, 10000);
    for (const char* part :
         {"set-00001-of-00003.gguf", "set-00002-of-00003.gguf", "set-00003-of-00003.gguf"})
      QVERIFY(!fs::exists(Models() + part));
    QVERIFY(fs::exists(Models() + "other.gguf"));
    QVERIFY(FDialogs->Errors.isEmpty());
  }

  void openModelsFolder() {
    fs::create_directories(Models());
    auto w = NewWindow();
    Find<QPushButton>(w.get(), "btnOpenModelsFolder")->click();
    // The opened URL is the models folder without a trailing separator.
    QCOMPARE(
        FDialogs->Urls,
        QStringList{QUrl::fromLocalFile(QString::fromStdString(Program() + "models")).toString()});
  }
};

QTEST_MAIN(ModelListTest)
#include "model_list_test.moc"
