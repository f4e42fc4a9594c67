#include "ui/uDownload.h"

#include <QBoxLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTime>
#include <filesystem>
#include <functional>
#include <utility>

#include "core/uGuardedWork.h"
#include "core/uNumberFormat.h"
#include "remote/uModelDownload.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uListView.h"
#include "ui/uProgressBar.h"
#include "ui/uQtBridge.h"
#include "ui/uWindowGeometry.h"

namespace {

bool OnlyBlanks(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() > 32) return false;
  return true;
}

}  // namespace

TfrmDownload::TfrmDownload(QWidget* owner, TAppConfig* config,
                           const std::optional<THardwareInfo>& hardware)
    : QDialog(owner), FConfig(config), FHardware(hardware) {
  setObjectName("frmDownload");
  setWindowTitle("Scarica moduli");
  BuildControls();
  // Where it was last closed, else centred on the screen (not over the owner as a dialog
  // would be).
  PlaceWindow(this, FConfig ? FConfig->DownloadWindowPlacement : std::nullopt,
              QSize(Px(960), Px(1118)), owner ? owner->screen() : QGuiApplication::primaryScreen());
  FormCreate();
  LoadHfSearchResults(QString());
}

// Work still running keeps the guard; from now on its results are dropped.
TfrmDownload::~TfrmDownload() { FGuard->Invalidate(); }

void TfrmDownload::BuildControls() {
  SetCharacterHeight(this, Px(18));
  setSizeGripEnabled(true);
  auto* root = new QVBoxLayout(this);

  root->addWidget(pnlBin = new TEnginePanel(this, FHardware));

  pnlModel = NewGroup(this, "pnlModel", " Modelli GGUF (Hugging Face) ");
  auto* model = static_cast<QBoxLayout*>(pnlModel->layout());
  model->addWidget(lblHfSearch =
                       new TElidedLabel(pnlModel, "lblHfSearch",
                                        "Cerca modelli GGUF (vuoto = elenco dei piu' popolari):"));
  edtHfSearch = NewEdit(pnlModel, "edtHfSearch");
  btnHfSearch = NewButton(pnlModel, "btnHfSearch", "Cerca");
  AddRow(model, {edtHfSearch, btnHfSearch}, edtHfSearch);
  lstHfSearchResults = new TListView(
      pnlModel, "lstHfSearchResults",
      {{"Repository", Px(480)}, {"Parametri", Px(120)}, {"Download", Px(135)}, {"Like", Px(105)}});
  model->addWidget(lstHfSearchResults, 1);
  model->addWidget(lblHfRepo = new TElidedLabel(pnlModel, "lblHfRepo",
                                                "Oppure URL diretto o \"org/repo\" (avanzato):"));
  edtHfRepo = NewEdit(pnlModel, "edtHfRepo");
  btnFetchHf = NewButton(pnlModel, "btnFetchHf", "Cerca file .gguf");
  AddRow(model, {edtHfRepo, btnFetchHf}, edtHfRepo);
  lstHfFiles =
      new TListView(pnlModel, "lstHfFiles",
                    {{"File", Px(510)}, {"Quantizzazione", Px(180)}, {"Dimensione", Px(150)}});
  model->addWidget(lstHfFiles, 1);
  btnDownloadHf = NewButton(pnlModel, "btnDownloadHf", "Scarica selezionato");
  pbHfDownload = NewBar(pnlModel, "pbHfDownload");
  AddRow(model, {btnDownloadHf, pbHfDownload}, pbHfDownload);
  root->addWidget(pnlModel, 3);

  root->addWidget(memLog = NewLog(this), 1);
  btnClose = NewButton(this, "btnClose", "Chiudi");
  AddRow(root, {nullptr, btnClose});
  // The lists and the log give way first; each keeps a few lines.
  for (QWidget* list : std::initializer_list<QWidget*>{lstHfSearchResults, lstHfFiles, memLog})
    list->setMinimumHeight(Px(96));

  connect(btnHfSearch, &QPushButton::clicked, this, &TfrmDownload::btnHfSearchClick);
  connect(btnFetchHf, &QPushButton::clicked, this, &TfrmDownload::btnFetchHfClick);
  connect(btnDownloadHf, &QPushButton::clicked, this, &TfrmDownload::btnDownloadHfClick);
  connect(btnClose, &QPushButton::clicked, this, &TfrmDownload::btnCloseClick);
  lstHfSearchResults->OnClick = [this] { lstHfSearchResultsClick(); };
  lstHfSearchResults->OnDblClick = [this] { lstHfSearchResultsDblClick(); };
}

void TfrmDownload::FormCreate() { FGuard = NewAsyncGuard(); }

bool TfrmDownload::FormCloseQuery() {
  if (!pnlBin->Busy() && !FHfDownloading) return true;
  if (!AskYesNo(this, "Un download e' ancora in corso. Interromperlo e chiudere la finestra?"))
    return false;
  FGuard->Cancel();
  return true;
}

void TfrmDownload::done(int result) {
  // accept(), reject() (Escape) and the title bar's close (through reject()) all come here.
  if (!FormCloseQuery()) return;
  if (FConfig && isVisible()) FConfig->DownloadWindowPlacement = CurrentPlacement(this);
  QDialog::done(result);
}

void TfrmDownload::btnCloseClick() { accept(); }

void TfrmDownload::Log(const QString& text) {
  memLog->appendPlainText(QTime::currentTime().toString(LogTimeFormat()) + "  " + text);
  memLog->verticalScrollBar()->setValue(memLog->verticalScrollBar()->maximum());
}

TWorkCallbacks TfrmDownload::WorkCallbacks(QProgressBar* bar) {
  const TAsyncGuardPtr guard = FGuard;
  return {MakeThrottledProgress(guard, bar), [guard] { return guard->IsCancelled(); },
          [this, guard](const std::string& line) {
            QueueIfAlive(guard, [this, text = Q(line)] { Log(text); });
          }};
}

void TfrmDownload::SetRunningServer(TRunningServerProc runningServer) {
  pnlBin->SetRunningServer(std::move(runningServer));
}

void TfrmDownload::ShowDownloadEnd(const TWorkerOutcome& outcome, QProgressBar* bar,
                                   const QString& done, const QString& cancelled,
                                   const QString& errorPrefix) {
  SetBarNormal(bar);
  if (outcome.Ok) {
    bar->setValue(100);
    ShowMessage(this, done);
  } else if (outcome.Cancelled) {
    Log(cancelled);
  } else {
    Log(errorPrefix + Q(outcome.ErrorMsg));
    ShowError(this, errorPrefix + Q(outcome.ErrorMsg));
  }
}

// ---- Model search and download ----

void TfrmDownload::LoadHfSearchResults(const QString& query) {
  lstHfSearchResults->setRowCount(0);
  btnHfSearch->setEnabled(false);
  if (OnlyBlanks(query))
    Log("Elenco dei modelli GGUF piu' popolari su Hugging Face...");
  else
    Log("Ricerca modelli GGUF su Hugging Face: \"" + query + "\"...");
  RunGuarded<std::vector<THfSearchResult>>(
      FGuard,
      [query = S(query), guard = FGuard] {
        return SearchModels(query, 20, [guard] { return guard->IsCancelled(); });
      },
      std::bind_front(&TfrmDownload::SearchStep, this));
}

void TfrmDownload::SearchStep(const TWorkerOutcome& outcome, std::vector<THfSearchResult> results) {
  btnHfSearch->setEnabled(true);
  if (!outcome.Ok) {
    Log(Q("Errore ricerca: " + outcome.ErrorMsg));
    return;
  }
  FHfSearchResults = std::move(results);
  for (const auto& result : FHfSearchResults)
    lstHfSearchResults->AddRow({Q(result.RepoId), Q(result.ParamSize),
                                Q(FormatCount(result.Downloads)), Q(FormatCount(result.Likes))});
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
  // One listing at a time: a double-click meanwhile waits for the running one.
  if (FHfListing) return;
  lstHfFiles->setRowCount(0);
  FHfRepo.reset();
  FHfFiles.clear();
  const std::optional<THfRepo> repo = ParseHfRepoInput(S(edtHfRepo->text()));
  if (!repo) {
    ShowError(this, "URL o \"org/repo\" di Hugging Face non valido.");
    return;
  }
  FHfListing = true;
  btnFetchHf->setEnabled(false);
  Log(Q("Ricerca file .gguf in " + repo->Id() + "..."));
  RunGuarded<std::vector<THfFile>>(
      FGuard, [repo = *repo] { return ListGgufFiles(repo); },
      std::bind_front(&TfrmDownload::FilesStep, this, *repo));
}

void TfrmDownload::FilesStep(const THfRepo& repo, const TWorkerOutcome& outcome,
                             std::vector<THfFile> files) {
  FHfListing = false;
  btnFetchHf->setEnabled(true);
  if (!outcome.Ok) {
    Log(Q("Errore: " + outcome.ErrorMsg));
    return;
  }
  for (const auto& file : files)
    lstHfFiles->AddRow({Q(file.FileName), Q(file.Quant), Q(FormatBytes(file.SizeBytes))});
  FHfRepo = repo;
  FHfFiles = std::move(files);
  Log(QString("Trovati %1 file .gguf.").arg(FHfFiles.size()));
}

void TfrmDownload::btnDownloadHfClick() {
  const int index = lstHfFiles->SelectedIndex();
  if (index < 0 || index >= static_cast<int>(FHfFiles.size()) || !FHfRepo || !FConfig) {
    ShowMessage(this, "Seleziona prima un file .gguf dalla lista.");
    return;
  }
  FHfDownloading = true;
  btnDownloadHf->setEnabled(false);
  pbHfDownload->setRange(0, 100);
  pbHfDownload->setValue(0);

  RunGuarded<std::string>(
      FGuard,
      [repo = *FHfRepo, file = FHfFiles[index].FileName, folder = FConfig->ModelsFolder,
       callbacks = WorkCallbacks(pbHfDownload)] {
        return DownloadModel(repo, file, folder, callbacks);
      },
      std::bind_front(&TfrmDownload::ModelFinalStep, this));
}

void TfrmDownload::ModelFinalStep(const TWorkerOutcome& outcome, const std::string&) {
  FHfDownloading = false;
  btnDownloadHf->setEnabled(true);
  ShowDownloadEnd(outcome, pbHfDownload, "Download modello completato.",
                  "Download modello annullato.", "Errore durante il download del modello: ");
}
