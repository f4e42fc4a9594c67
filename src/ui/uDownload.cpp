#include "ui/uDownload.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTime>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/uErrors.h"
#include "core/uNumberFormat.h"
#include "platform/uPaths.h"
#include "ui/uDialogs.h"
#include "ui/uQtBridge.h"

namespace fs = std::filesystem;

// A report-style list: grid lines, whole-row selection, read-only, with the click and
// double-click anywhere on it reported (also on its empty part).
class TListView : public QTableWidget {
 public:
  TListView(QWidget* parent, const char* name, const QList<std::pair<QString, int>>& columns)
      : QTableWidget(0, static_cast<int>(columns.size()), parent) {
    setObjectName(name);
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QStringList labels;
    for (const auto& [caption, width] : columns) labels << caption;
    setHorizontalHeaderLabels(labels);
    for (int i = 0; i < columns.size(); ++i) setColumnWidth(i, columns[i].second);
  }

  std::function<void()> OnClick;
  std::function<void()> OnDblClick;

  // The selected row, or -1.
  int SelectedIndex() const {
    const auto rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
  }

  void AddRow(const QStringList& cells) {
    const int row = rowCount();
    insertRow(row);
    for (int i = 0; i < cells.size(); ++i) setItem(row, i, new QTableWidgetItem(cells[i]));
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QTableWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && OnClick) OnClick();
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    QTableWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton && OnDblClick) OnDblClick();
  }
};

namespace {

const char* const kReleaseRepository = "ggml-org/llama.cpp";

// The layout is drawn for 144 dots per inch; Qt places widgets in device-independent
// pixels (96 per inch) and scales for the screen itself.
int Px(int value144) { return qRound(value144 * 96.0 / 144.0); }
QRect Box(int left, int top, int width, int height) {
  return QRect(Px(left), Px(top), Px(width), Px(height));
}

// The log's time stamp: hours, minutes and seconds joined by the locale's time separator.
const QString& LogTimeFormat() {
  static const QString format = [] {
    const QString pattern = QLocale::system().timeFormat(QLocale::LongFormat);
    QChar separator = ':';
    qsizetype i = 0;
    while (i < pattern.size() && pattern[i] != 'h' && pattern[i] != 'H') ++i;
    while (i < pattern.size() && (pattern[i] == 'h' || pattern[i] == 'H')) ++i;
    if (i < pattern.size() && pattern[i].isPunct() && pattern[i] != '\'') separator = pattern[i];
    return QString("hh%1mm%1ss").arg(separator);
  }();
  return format;
}

void SetBarNormal(QProgressBar* bar) {
  if (bar->maximum() == 0 && bar->minimum() == 0) bar->setRange(0, 100);
}
// The busy style: an endlessly moving bar without position.
void SetBarMarquee(QProgressBar* bar) { bar->setRange(0, 0); }

// The wait cursor for a request made on the UI thread.
class TBusyCursor {
 public:
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

// Deletes a file when it goes out of scope, whatever happened.
class TDeleteAtEnd {
 public:
  explicit TDeleteAtEnd(std::string path) : FPath(std::move(path)) {}
  ~TDeleteAtEnd() {
    std::error_code ignored;
    fs::remove(FPath, ignored);
  }
  TDeleteAtEnd(const TDeleteAtEnd&) = delete;
  TDeleteAtEnd& operator=(const TDeleteAtEnd&) = delete;

 private:
  std::string FPath;
};

// A folder of one installation's own in the temporary folder, removed with its content
// whatever happens. The temporary folder is shared with every user of the machine: a
// fixed name there could be taken first by someone else (a link to one of the user's
// files, say), so the archives go into a folder that mkdtemp makes new, under a name
// nobody can know beforehand, open to its owner only.
class TPrivateTempFolder {
 public:
  TPrivateTempFolder() {
    std::string pattern = PathJoin(TempFolder(), "tovimere-XXXXXX");
    if (!::mkdtemp(pattern.data()))
      throw EAppError("Impossibile creare una cartella temporanea in " + TempFolder() + ": " +
                      std::strerror(errno));
    FPath = pattern;
  }
  ~TPrivateTempFolder() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  TPrivateTempFolder(const TPrivateTempFolder&) = delete;
  TPrivateTempFolder& operator=(const TPrivateTempFolder&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

std::atomic<int> gActiveWorkers{0};

// Runs `body` on a detached thread that owns it; the count drops only after the body
// and everything it captured are gone.
void StartWorker(std::function<void()> body) {
  ++gActiveWorkers;
  try {
    std::thread([body = std::move(body)]() mutable {
      {
        auto run = std::move(body);
        run();
      }
      --gActiveWorkers;
    }).detach();
  } catch (...) {
    --gActiveWorkers;
    throw;
  }
}

std::string ExceptionMessage(const std::exception& e) { return e.what(); }

// How a worker ended; read by its final step on the UI thread.
struct TWorkerOutcome {
  bool Ok = true;
  bool Cancelled = false;
  std::string ErrorMsg;
};

// Runs a worker's body and records how it ended: cancellation is not an error.
void RunRecordingOutcome(TWorkerOutcome& outcome, const std::function<void()>& body) {
  try {
    body();
  } catch (const EAbort&) {
    outcome.Ok = false;
    outcome.Cancelled = true;
  } catch (const std::exception& e) {
    outcome.Ok = false;
    outcome.ErrorMsg = ExceptionMessage(e);
  }
}

// The name under which a published archive is kept in the installation's temporary
// folder: its last path component only, so an odd name cannot point the download (and
// the deletion that follows it) outside that folder.
std::string TempArchiveName(const std::string& assetName) {
  const auto pos = assetName.find_last_of("\\/");
  std::string name = pos == std::string::npos ? assetName : assetName.substr(pos + 1);
  if (name.empty() || name == "." || name == "..") name = "llama-engine-archive";
  return name;
}

// The file name part of a repository path: after the last '\', '/' or ':'.
std::string RepoFileName(const std::string& fileName) {
  const auto pos = fileName.find_last_of("\\/:");
  return pos == std::string::npos ? fileName : fileName.substr(pos + 1);
}

}  // namespace

int ActiveDownloadWorkers() { return gActiveWorkers.load(); }

void QueueProgress(const TAsyncGuardPtr& AGuard, QProgressBar* ABar, int APct) {
  QueueIfAlive(AGuard, [ABar, APct] {
    SetBarNormal(ABar);
    ABar->setValue(APct);
  });
}

TProgressProc MakeThrottledProgress(const TAsyncGuardPtr& AGuard, QProgressBar* ABar) {
  // Shared, so copies of the callable made by the downloader keep one count.
  auto lastPct = std::make_shared<int32_t>(-1);
  return [AGuard, ABar, lastPct](int64_t received, int64_t total) {
    if (total > 0) {
      const auto pct = static_cast<int32_t>(received * 100 / total);
      if (pct == *lastPct) return;
      *lastPct = pct;
      QueueProgress(AGuard, ABar, pct);
    } else if (*lastPct != -2) {
      *lastPct = -2;
      QueueIfAlive(AGuard, [ABar] { SetBarMarquee(ABar); });
    }
  };
}

// ---- Tasks shared by a worker and the steps it queues ----

struct TfrmDownload::TInstallTask : TWorkerOutcome {
  TfrmDownload* Self = nullptr;  // only inside queued steps
  TAsyncGuardPtr Guard;
  QProgressBar* Bar = nullptr;  // only inside queued steps
  std::vector<TGithubAsset> Assets;
  TLlamaBackend Backend = TLlamaBackend::lbCpu;
  std::string BinRoot;
  std::string BackendLabel;
  TGithubAsset AssetToDownload;

  std::string DestFolder;
  TGithubAsset CudartAsset;
};

struct TfrmDownload::TSearchTask : TWorkerOutcome {
  std::string AQuery;
  TfrmDownload* Self = nullptr;
  TAsyncGuardPtr Guard;

  std::vector<THfSearchResult> Results;
};

struct TfrmDownload::TModelTask : TWorkerOutcome {
  std::string FileName;
  std::string Org;
  std::string Repo;
  std::string ModelsFolder;
  TAsyncGuardPtr Guard;
  TfrmDownload* Self = nullptr;
  QProgressBar* Bar = nullptr;

  std::string DestPath;
};

// ---- The window ----

TfrmDownload::TfrmDownload(QWidget* AOwner, const THardwareDetectOptions& hardware)
    : QDialog(AOwner), FHardwareOptions(hardware) {
  setObjectName("frmDownload");
  setWindowTitle("Scarica moduli");
  BuildControls();
  FormCreate();
  LoadHfSearchResults(QString());
}

TfrmDownload::~TfrmDownload() { FormDestroy(); }

void TfrmDownload::BuildControls() {
  // The character height of the layout (18 pixels at 144 dots per inch).
  QFont windowFont = font();
  windowFont.setPixelSize(Px(18));
  setFont(windowFont);
  setFixedSize(Px(960), Px(1118));

  auto button = [](QWidget* parent, const char* name, const QString& text, const QRect& box) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(box);
    // Enter in a text field must not press some button of the window.
    b->setAutoDefault(false);
    return b;
  };
  auto label = [](QWidget* parent, const char* name, const QString& text, int left, int top) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->move(Px(left), Px(top));
    l->adjustSize();
    return l;
  };
  auto bar = [](QWidget* parent, const char* name, const QRect& box) {
    auto* p = new QProgressBar(parent);
    p->setObjectName(name);
    p->setGeometry(box);
    p->setRange(0, 100);
    p->setValue(0);
    p->setTextVisible(false);
    return p;
  };
  auto edit = [](QWidget* parent, const char* name, const QRect& box) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setGeometry(box);
    return e;
  };

  pnlBin = new QGroupBox(" Binari llama.cpp (GitHub Releases) ", this);
  pnlBin->setObjectName("pnlBin");
  pnlBin->setGeometry(Box(24, 24, 912, 264));
  lblBackendRecommend = label(pnlBin, "lblBackendRecommend", QString(), 24, 42);
  cmbBackend = new QComboBox(pnlBin);
  cmbBackend->setObjectName("cmbBackend");
  cmbBackend->setGeometry(Px(24), Px(78), Px(300), Px(36));
  btnFetchRelease = button(pnlBin, "btnFetchRelease", "Cerca ultima release", Box(348, 77, 240, 37));
  lblAssetInfo = label(pnlBin, "lblAssetInfo", QString(), 24, 138);
  pbBinDownload = bar(pnlBin, "pbBinDownload", Box(24, 177, 864, 26));
  btnDownloadBin = button(pnlBin, "btnDownloadBin", "Scarica e installa", Box(24, 213, 300, 38));
  btnDownloadBin->setEnabled(false);

  pnlModel = new QGroupBox(" Modelli GGUF (Hugging Face) ", this);
  pnlModel->setObjectName("pnlModel");
  pnlModel->setGeometry(Box(24, 300, 912, 570));
  lblHfSearch = label(pnlModel, "lblHfSearch",
                      "Cerca modelli GGUF (vuoto = elenco dei piu' popolari):", 24, 36);
  edtHfSearch = edit(pnlModel, "edtHfSearch", Box(24, 66, 495, 33));
  btnHfSearch = button(pnlModel, "btnHfSearch", "Cerca", Box(531, 65, 165, 37));
  lstHfSearchResults = new TListView(
      pnlModel, "lstHfSearchResults",
      {{"Repository", Px(480)}, {"Parametri", Px(120)}, {"Download", Px(135)}, {"Like", Px(105)}});
  lstHfSearchResults->setGeometry(Box(24, 111, 864, 135));
  lblHfRepo = label(pnlModel, "lblHfRepo", "Oppure URL diretto o \"org/repo\" (avanzato):", 24, 258);
  edtHfRepo = edit(pnlModel, "edtHfRepo", Box(24, 288, 600, 33));
  btnFetchHf = button(pnlModel, "btnFetchHf", "Cerca file .gguf", Box(636, 287, 252, 37));
  lstHfFiles = new TListView(pnlModel, "lstHfFiles",
                             {{"File", Px(510)}, {"Quantizzazione", Px(180)}, {"Dimensione", Px(150)}});
  lstHfFiles->setGeometry(Box(24, 333, 864, 120));
  pbHfDownload = bar(pnlModel, "pbHfDownload", Box(24, 465, 864, 26));
  btnDownloadHf = button(pnlModel, "btnDownloadHf", "Scarica selezionato", Box(24, 501, 300, 38));

  memLog = new QPlainTextEdit(this);
  memLog->setObjectName("memLog");
  memLog->setGeometry(Box(24, 882, 912, 150));
  memLog->setReadOnly(true);
  memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  btnClose = button(this, "btnClose", "Chiudi", Box(824, 1050, 112, 38));

  connect(btnFetchRelease, &QPushButton::clicked, this, &TfrmDownload::btnFetchReleaseClick);
  connect(btnDownloadBin, &QPushButton::clicked, this, &TfrmDownload::btnDownloadBinClick);
  connect(btnHfSearch, &QPushButton::clicked, this, &TfrmDownload::btnHfSearchClick);
  connect(btnFetchHf, &QPushButton::clicked, this, &TfrmDownload::btnFetchHfClick);
  connect(btnDownloadHf, &QPushButton::clicked, this, &TfrmDownload::btnDownloadHfClick);
  connect(btnClose, &QPushButton::clicked, this, &TfrmDownload::btnCloseClick);
  lstHfSearchResults->OnClick = [this] { lstHfSearchResultsClick(); };
  lstHfSearchResults->OnDblClick = [this] { lstHfSearchResultsDblClick(); };
}

void TfrmDownload::FormCreate() {
  FGuard = NewAsyncGuard();
  cmbBackend->clear();
  cmbBackend->addItems({"CPU", "CUDA (NVIDIA)", "Vulkan"});
  switch (DetectHardware(FHardwareOptions).RecommendedBackend()) {
    case TLlamaBackend::lbCuda:
      cmbBackend->setCurrentIndex(1);
      break;
    case TLlamaBackend::lbVulkan:
      cmbBackend->setCurrentIndex(2);
      break;
    default:
      cmbBackend->setCurrentIndex(0);
  }
  lblBackendRecommend->setText("Backend consigliato per questo PC: " + cmbBackend->currentText());
  lblBackendRecommend->adjustSize();
  FHasSelectedAsset = false;
  UpdateAssetInfo();
}

void TfrmDownload::FormDestroy() {
  // Work still running keeps the guard; from now on its results are dropped.
  FGuard->Invalidate();
}

bool TfrmDownload::FormCloseQuery() {
  if (!FBinDownloading && !FHfDownloading) return true;
  if (!AskYesNo(this, "Un download e' ancora in corso. Interromperlo e chiudere la finestra?"))
    return false;
  FGuard->Cancel();
  return true;
}

void TfrmDownload::done(int result) {
  // accept(), reject() (Escape) and the title bar's close (through reject()) all come here.
  if (!FormCloseQuery()) return;
  QDialog::done(result);
}

void TfrmDownload::btnCloseClick() { accept(); }

void TfrmDownload::Log(const QString& text) {
  memLog->appendPlainText(QTime::currentTime().toString(LogTimeFormat()) + "  " + text);
  memLog->verticalScrollBar()->setValue(memLog->verticalScrollBar()->maximum());
}

void TfrmDownload::UpdateAssetInfo() {
  if (FHasSelectedAsset)
    lblAssetInfo->setText(
        QString("Trovato: %1 (%2 MB)")
            .arg(Q(FSelectedAsset.Name),
                 Q(FormatFixed(static_cast<double>(FSelectedAsset.SizeBytes) / 1048576.0, 1))));
  else
    lblAssetInfo->setText("Nessun asset selezionato. Premi \"Cerca ultima release\".");
  lblAssetInfo->adjustSize();
  btnDownloadBin->setEnabled(FHasSelectedAsset && !FBinDownloading);
}

TLlamaBackend TfrmDownload::SelectedBackend() const {
  switch (cmbBackend->currentIndex()) {
    case 1:
      return TLlamaBackend::lbCuda;
    case 2:
      return TLlamaBackend::lbVulkan;
    default:
      return TLlamaBackend::lbCpu;
  }
}

// ---- Engine installation ----

void TfrmDownload::btnFetchReleaseClick() {
  btnFetchRelease->setEnabled(false);
  FHasSelectedAsset = false;
  try {
    Log(Q("Ricerca ultima build di llama.cpp con eseguibili " + AssetPlatformName() +
          " su GitHub..."));
    std::string tag;
    {
      TBusyCursor busy;
      FAssets = FetchLatestRelease(kReleaseRepository, tag);
    }
    Log(QString("Trovata build \"%1\" con %2 asset.").arg(Q(tag), QString::number(FAssets.size())));
    const std::string pattern = AssetPatternFor(SelectedBackend());
    FHasSelectedAsset = FindAssetByPattern(FAssets, pattern, FSelectedAsset);
    if (FHasSelectedAsset)
      Log(Q("Asset compatibile trovato: " + FSelectedAsset.Name));
    else
      Log(Q("Nessun asset trovato per il pattern \"" + pattern + "\". Verifica manualmente su GitHub."));
  } catch (const std::exception& e) {
    FHasSelectedAsset = false;
    Log(Q("Errore: " + ExceptionMessage(e)));
  }
  UpdateAssetInfo();
  btnFetchRelease->setEnabled(true);
}

void TfrmDownload::btnDownloadBinClick() {
  if (!FHasSelectedAsset || !FConfig) return;
  FBinDownloading = true;
  btnDownloadBin->setEnabled(false);
  pbBinDownload->setRange(0, 100);
  pbBinDownload->setValue(0);

  auto task = std::make_shared<TInstallTask>();
  task->Self = this;
  task->Guard = FGuard;
  task->Bar = pbBinDownload;
  task->Assets = FAssets;
  task->Backend = SelectedBackend();
  task->BinRoot = FConfig->BinFolder;
  task->BackendLabel = S(cmbBackend->currentText());
  task->AssetToDownload = FSelectedAsset;

  StartWorker([task] {
    const TAsyncGuardPtr& guard = task->Guard;
    const TCancelTest isCancelled = [guard] { return guard->IsCancelled(); };
    auto queueLog = [task](const std::string& text) {
      QueueIfAlive(task->Guard, [self = task->Self, line = Q(text)] { self->Log(line); });
    };
    // Engine archives for Linux keep everything under one top folder; the engine
    // belongs directly in the backend folder.
    const TExtractOptions extract{CurrentAssetPlatform() != TAssetPlatform::WindowsX64};

    auto downloadAndExtract = [&](const TGithubAsset& asset, const TPrivateTempFolder& temp) {
      const std::string archive = PathJoin(temp.Path(), TempArchiveName(asset.Name));
      const TDeleteAtEnd removeArchive(archive);
      DownloadFile(asset.DownloadUrl, archive, MakeThrottledProgress(guard, task->Bar),
                   isCancelled);
      // Closed between the transfer and the extraction: unpack nothing.
      if (guard->IsCancelled()) throw EAbort();
      queueLog("Estrazione di " + asset.Name + " in " + task->DestFolder + "...");
      ExtractZip(archive, task->DestFolder, extract);
    };

    RunRecordingOutcome(*task, [&] {
      task->DestFolder = PathJoin(task->BinRoot, BackendToStr(task->Backend));
      fs::create_directories(task->DestFolder);
      const TPrivateTempFolder temp;
      queueLog("Download di " + task->AssetToDownload.Name + "...");
      downloadAndExtract(task->AssetToDownload, temp);
      if (task->Backend == TLlamaBackend::lbCuda) {
        // The runtime of the engine's own CUDA version when the release has it.
        if (FindCudaRuntimeAsset(task->Assets, task->AssetToDownload.Name, task->CudartAsset)) {
          queueLog("Download runtime CUDA aggiuntivo: " + task->CudartAsset.Name + "...");
          downloadAndExtract(task->CudartAsset, temp);
        } else {
          queueLog(
              "Attenzione: pacchetto runtime CUDA (cudart) non trovato tra gli asset. Potrebbe "
              "essere necessario installarlo manualmente.");
        }
      }
      queueLog("Installazione completata in: " + task->DestFolder);
    });
    QueueIfAlive(task->Guard, [task] { task->Self->InstallFinalStep(*task); });
  });
}

void TfrmDownload::InstallFinalStep(const TInstallTask& task) {
  FBinDownloading = false;
  btnDownloadBin->setEnabled(FHasSelectedAsset);
  SetBarNormal(pbBinDownload);
  if (task.Ok) {
    pbBinDownload->setValue(100);
    ShowMessage(this, Q("Download e installazione completati per il backend " + task.BackendLabel + "."));
  } else if (task.Cancelled) {
    Log("Download annullato.");
  } else {
    const QString text = Q("Errore durante il download: " + task.ErrorMsg);
    Log(text);
    ShowMessage(this, text);
  }
}

// ---- Model search and download ----

void TfrmDownload::LoadHfSearchResults(const QString& AQuery) {
  auto task = std::make_shared<TSearchTask>();
  task->AQuery = S(AQuery);
  task->Self = this;
  task->Guard = FGuard;

  lstHfSearchResults->setRowCount(0);
  btnHfSearch->setEnabled(false);
  bool onlyBlanks = true;
  for (const QChar c : AQuery)
    if (c.unicode() > 32) {
      onlyBlanks = false;
      break;
    }
  if (onlyBlanks)
    Log("Elenco dei modelli GGUF piu' popolari su Hugging Face...");
  else
    Log("Ricerca modelli GGUF su Hugging Face: \"" + AQuery + "\"...");

  StartWorker([task] {
    RunRecordingOutcome(*task, [&] {
      task->Results =
          SearchModels(task->AQuery, 20, [guard = task->Guard] { return guard->IsCancelled(); });
    });
    QueueIfAlive(task->Guard, [task] { task->Self->SearchStep(*task); });
  });
}

void TfrmDownload::SearchStep(const TSearchTask& task) {
  btnHfSearch->setEnabled(true);
  if (!task.Ok) {
    Log(Q("Errore ricerca: " + task.ErrorMsg));
    return;
  }
  FHfSearchResults = task.Results;
  for (const auto& result : FHfSearchResults)
    lstHfSearchResults->AddRow({Q(result.RepoId), Q(result.ParamSize), Q(FormatCount(result.Downloads)),
                                Q(FormatCount(result.Likes))});
  Log(QString("Trovati %1 repository.").arg(FHfSearchResults.size()));
}

void TfrmDownload::btnHfSearchClick() { LoadHfSearchResults(edtHfSearch->text()); }

void TfrmDownload::lstHfSearchResultsClick() {
  const int index = lstHfSearchResults->SelectedIndex();
  if (index >= 0 && index < static_cast<int>(FHfSearchResults.size()))
    edtHfRepo->setText(Q(FHfSearchResults[index].RepoId));
}

void TfrmDownload::lstHfSearchResultsDblClick() {
  lstHfSearchResultsClick();
  if (!edtHfRepo->text().isEmpty()) LoadHfFiles();
}

void TfrmDownload::btnFetchHfClick() { LoadHfFiles(); }

void TfrmDownload::LoadHfFiles() {
  lstHfFiles->setRowCount(0);
  FHfOrg.clear();
  FHfRepo.clear();
  if (!ParseHfRepoInput(S(edtHfRepo->text()), FHfOrg, FHfRepo)) {
    ShowMessage(this, "URL o \"org/repo\" di Hugging Face non valido.");
    return;
  }
  btnFetchHf->setEnabled(false);
  try {
    Log(Q("Ricerca file .gguf in " + FHfOrg + "/" + FHfRepo + "..."));
    std::vector<THfFile> files;
    {
      TBusyCursor busy;
      files = ListGgufFiles(FHfOrg, FHfRepo);
    }
    for (const auto& file : files)
      lstHfFiles->AddRow({Q(file.FileName), Q(file.Quant), Q(FormatBytes(file.SizeBytes))});
    FHfFiles = std::move(files);
    Log(QString("Trovati %1 file .gguf.").arg(FHfFiles.size()));
  } catch (const std::exception& e) {
    lstHfFiles->setRowCount(0);
    Log(Q("Errore: " + ExceptionMessage(e)));
  }
  btnFetchHf->setEnabled(true);
}

void TfrmDownload::btnDownloadHfClick() {
  const int index = lstHfFiles->SelectedIndex();
  if (index < 0 || index >= static_cast<int>(FHfFiles.size()) || !FConfig) {
    ShowMessage(this, "Seleziona prima un file .gguf dalla lista.");
    return;
  }
  FHfDownloading = true;
  btnDownloadHf->setEnabled(false);
  pbHfDownload->setRange(0, 100);
  pbHfDownload->setValue(0);

  auto task = std::make_shared<TModelTask>();
  task->FileName = FHfFiles[index].FileName;
  task->Org = FHfOrg;
  task->Repo = FHfRepo;
  task->ModelsFolder = FConfig->ModelsFolder;
  task->Guard = FGuard;
  task->Self = this;
  task->Bar = pbHfDownload;

  StartWorker([task] {
    const TAsyncGuardPtr& guard = task->Guard;
    auto queueLog = [task](const std::string& text) {
      QueueIfAlive(task->Guard, [self = task->Self, line = Q(text)] { self->Log(line); });
    };
    RunRecordingOutcome(*task, [&] {
      if (!task->ModelsFolder.empty()) fs::create_directories(task->ModelsFolder);
      // Folders inside the repository are not recreated: every model lands directly in
      // the models folder.
      const std::string name = RepoFileName(task->FileName);
      if (HasInvalidPathChars(task->FileName) || HasInvalidPathChars(task->ModelsFolder))
        throw EAppError("Invalid characters in path");
      task->DestPath = task->ModelsFolder.empty() ? name : PathJoin(task->ModelsFolder, name);
      const std::string url = BuildResolveUrl(task->Org, task->Repo, task->FileName);
      queueLog("Download modello: " + task->FileName + "...");
      DownloadFile(url, task->DestPath, MakeThrottledProgress(guard, task->Bar),
                   [guard] { return guard->IsCancelled(); });
      queueLog("Modello salvato in: " + task->DestPath);
    });
    QueueIfAlive(task->Guard, [task] { task->Self->ModelFinalStep(*task); });
  });
}

void TfrmDownload::ModelFinalStep(const TModelTask& task) {
  FHfDownloading = false;
  btnDownloadHf->setEnabled(true);
  SetBarNormal(pbHfDownload);
  if (task.Ok) {
    pbHfDownload->setValue(100);
    ShowMessage(this, "Download modello completato.");
  } else if (task.Cancelled) {
    Log("Download modello annullato.");
  } else {
    const QString text = Q("Errore durante il download del modello: " + task.ErrorMsg);
    Log(text);
    ShowMessage(this, text);
  }
}
