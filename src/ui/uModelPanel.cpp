#include "ui/uModelPanel.h"

#include <QBoxLayout>
#include <QBrush>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidgetItem>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/uGuardedWork.h"
#include "core/uModelNames.h"
#include "discovery/uModelFit.h"
#include "discovery/uModelLibrary.h"
#include "remote/uModelDownload.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uDownloadContext.h"
#include "ui/uDownloadProgress.h"
#include "ui/uListView.h"
#include "ui/uQtBridge.h"

namespace {

enum TFileColumn { ColFile, ColQuant, ColSize, ColFit, ColNotes };

bool OnlyBlanks(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() > 32) return false;
  return true;
}

constexpr int64_t kMiB = 1024 * 1024;

// A row that is a whole model (what fit markers and the suggestion are about).
bool IsWholeModel(const TRepoItem& item) {
  return item.Item.Kind != TModelItemKind::Projector && item.Item.Complete;
}

// The repository's .gguf files as rows, split parts joined into one set, in listing order,
// each marked when it is already in `modelsFolder` (none when empty). Reads the folder.
std::vector<TRepoItem> GroupRepoFiles(const std::vector<THfFile>& files,
                                      const std::string& modelsFolder) {
  std::vector<TModelFile> names;
  std::unordered_map<std::string, const THfFile*> byName;
  for (const THfFile& file : files) {
    names.push_back({file.FileName, file.SizeBytes});
    byName.emplace(file.FileName, &file);
  }
  std::vector<TRepoItem> items;
  for (TModelItem& model : GroupModelFiles(names)) {
    TRepoItem item;
    for (const TModelFile& part : model.Files) item.Files.push_back(*byName.at(part.Name));
    if (!modelsFolder.empty() && model.Complete)
      item.AlreadyDownloaded = IsAlreadyDownloaded(modelsFolder, model.FirstFile, model.TotalSize);
    item.Item = std::move(model);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

TModelPanel::TModelPanel(QWidget* parent, IDownloadContext* context)
    : QGroupBox(" Modelli GGUF (Hugging Face) ", parent), FContext(context) {
  setObjectName("pnlModel");
  auto* model = new QVBoxLayout(this);
  model->addWidget(lblHfSearch =
                       new TElidedLabel(this, "lblHfSearch",
                                        "Cerca modelli GGUF (vuoto = elenco dei piu' popolari):"));
  edtHfSearch = NewEdit(this, "edtHfSearch");
  btnHfSearch = NewButton(this, "btnHfSearch", "Cerca");
  AddRow(model, {edtHfSearch, btnHfSearch}, edtHfSearch);
  lstHfSearchResults = new TListView(
      this, "lstHfSearchResults",
      {{"Repository", Px(480)}, {"Parametri", Px(120)}, {"Download", Px(135)}, {"Like", Px(105)}});
  model->addWidget(lstHfSearchResults, 1);
  model->addWidget(lblHfRepo = new TElidedLabel(this, "lblHfRepo",
                                                "Oppure URL diretto o \"org/repo\" (avanzato):"));
  edtHfRepo = NewEdit(this, "edtHfRepo");
  btnFetchHf = NewButton(this, "btnFetchHf", "Cerca file .gguf");
  AddRow(model, {edtHfRepo, btnFetchHf}, edtHfRepo);
  lstHfFiles = new TListView(this, "lstHfFiles",
                             {{"File", Px(390)},
                              {"Quantizzazione", Px(165)},
                              {"Dimensione", Px(135)},
                              {"Memoria", Px(300)},
                              {"Note", Px(270)}});
  // Long names keep their quantisation (at the end) in sight; the whole name is the tooltip.
  lstHfFiles->setTextElideMode(Qt::ElideMiddle);
  model->addWidget(lstHfFiles, 1);
  btnDownloadHf = NewButton(this, "btnDownloadHf", "Scarica selezionato");
  FProgress = new TDownloadProgress(this, "pbHfDownload", "lblHfProgress", "btnHfCancel");
  AddRow(model, {btnDownloadHf, FProgress}, FProgress)->setAlignment(btnDownloadHf, Qt::AlignTop);
  // The lists give way first; each keeps a few lines.
  for (QWidget* list : std::initializer_list<QWidget*>{lstHfSearchResults, lstHfFiles})
    list->setMinimumHeight(Px(96));

  connect(btnHfSearch, &QPushButton::clicked, this, &TModelPanel::btnHfSearchClick);
  connect(btnFetchHf, &QPushButton::clicked, this, &TModelPanel::btnFetchHfClick);
  connect(btnDownloadHf, &QPushButton::clicked, this, &TModelPanel::btnDownloadHfClick);
  lstHfSearchResults->OnClick = [this] { lstHfSearchResultsClick(); };
  lstHfSearchResults->OnDblClick = [this] { lstHfSearchResultsDblClick(); };
}

// ---- Search ----

void TModelPanel::LoadHfSearchResults(const QString& query) {
  lstHfSearchResults->setRowCount(0);
  btnHfSearch->setEnabled(false);
  if (OnlyBlanks(query))
    FContext->Log("Elenco dei modelli GGUF piu' popolari su Hugging Face...");
  else
    FContext->Log("Ricerca modelli GGUF su Hugging Face: \"" + query + "\"...");
  RunGuarded<std::vector<THfSearchResult>>(
      FContext->Guard(),
      [query = S(query), guard = FContext->Guard()] {
        return SearchModels(query, 20, [guard] { return guard->IsCancelled(); });
      },
      std::bind_front(&TModelPanel::SearchStep, this));
}

void TModelPanel::SearchStep(const TWorkerOutcome& outcome, std::vector<THfSearchResult> results) {
  btnHfSearch->setEnabled(true);
  if (!outcome.Ok) {
    FContext->Log(Q("Errore ricerca: " + outcome.ErrorMsg));
    return;
  }
  FHfSearchResults = std::move(results);
  for (const auto& result : FHfSearchResults)
    lstHfSearchResults->AddRow({Q(result.RepoId), Q(result.ParamSize),
                                Q(FormatCount(result.Downloads)), Q(FormatCount(result.Likes))});
  FContext->Log(QString("Trovati %1 repository.").arg(FHfSearchResults.size()));
}

void TModelPanel::btnHfSearchClick() { LoadHfSearchResults(edtHfSearch->text()); }

void TModelPanel::lstHfSearchResultsClick() {
  const int index = lstHfSearchResults->SelectedIndex();
  if (index >= 0 && index < static_cast<int>(FHfSearchResults.size()))
    edtHfRepo->setText(Q(FHfSearchResults[index].RepoId));
}

void TModelPanel::lstHfSearchResultsDblClick() {
  lstHfSearchResultsClick();
  if (!edtHfRepo->text().isEmpty()) LoadHfFiles();
}

// ---- A repository's files ----

void TModelPanel::btnFetchHfClick() { LoadHfFiles(); }

void TModelPanel::LoadHfFiles() {
  // One listing at a time: a double-click meanwhile waits for the running one.
  if (FHfListing) return;
  lstHfFiles->setRowCount(0);
  FHfRepo.reset();
  FHfItems.clear();
  FRecommended.reset();
  ++FListing;
  const std::optional<THfRepo> repo = ParseHfRepoInput(S(edtHfRepo->text()));
  if (!repo) {
    ShowError(this, "URL o \"org/repo\" di Hugging Face non valido.");
    return;
  }
  FHfListing = true;
  btnFetchHf->setEnabled(false);
  FContext->Log(Q("Ricerca file .gguf in " + repo->Id() + "..."));
  // What is already downloaded is looked up beside the listing, off the UI thread.
  const std::string folder = FContext->Config() ? FContext->Config()->ModelsFolder : std::string();
  RunGuarded<std::vector<TRepoItem>>(
      FContext->Guard(),
      [repo = *repo, folder] { return GroupRepoFiles(ListGgufFiles(repo), folder); },
      std::bind_front(&TModelPanel::FilesStep, this, *repo));
}

void TModelPanel::FilesStep(const THfRepo& repo, const TWorkerOutcome& outcome,
                            std::vector<TRepoItem> items) {
  FHfListing = false;
  btnFetchHf->setEnabled(true);
  if (!outcome.Ok) {
    FContext->Log(Q("Errore: " + outcome.ErrorMsg));
    return;
  }
  FHfRepo = repo;
  FHfItems = std::move(items);
  std::size_t files = 0;
  for (const TRepoItem& item : FHfItems) files += item.Files.size();
  ShowFiles();
  FContext->Log(QString("Trovati %1 file .gguf.").arg(files));
}

void TModelPanel::ShowFiles() {
  lstHfFiles->setRowCount(0);
  const std::optional<THardwareInfo>& hardware = FContext->Hardware();
  const int64_t vram = hardware ? UsableVramBytes(*hardware) : 0;
  const int64_t ram = hardware ? hardware->RamAvailableMB * kMiB : 0;

  // The suggestion looks at the models only, a split set counted whole.
  std::vector<int64_t> sizes;
  std::vector<std::size_t> models;
  for (std::size_t i = 0; i < FHfItems.size(); ++i) {
    if (!IsWholeModel(FHfItems[i])) continue;
    sizes.push_back(FHfItems[i].Item.TotalSize);
    models.push_back(i);
  }
  FRecommended.reset();
  if (hardware)
    if (const auto best = RecommendQuantisation(sizes, vram, ram)) FRecommended = models[*best];

  for (std::size_t i = 0; i < FHfItems.size(); ++i) {
    const TModelItem& model = FHfItems[i].Item;
    QString name = Q(model.Name);
    std::string quant = ExtractQuant(model.Name);
    if (model.Kind == TModelItemKind::SplitSet) {
      name += QString(" (%1 parti)").arg(model.PartCount);
      quant = ExtractQuant(model.Name + ".gguf");
    }
    lstHfFiles->AddRow({name, Q(quant), Q(FormatBytes(model.TotalSize)), QString(), QString()});
    const int row = lstHfFiles->rowCount() - 1;
    lstHfFiles->item(row, ColFile)->setToolTip(name);
    if (hardware && IsWholeModel(FHfItems[i])) {
      // A remote file is known by its size only.
      const TFitEstimate fit = EstimateFit(model.TotalSize, vram, ram);
      QTableWidgetItem* cell = lstHfFiles->item(row, ColFit);
      cell->setText(QString::fromUtf8("● ") + Q(FitLabel(fit.Kind)));
      cell->setForeground(QBrush(FitColour(fit.Kind)));
      cell->setToolTip(Q(FitDetails(fit)));
    }
    ShowNotes(row);
  }
  if (FRecommended) lstHfFiles->selectRow(static_cast<int>(*FRecommended));
}

void TModelPanel::ShowNotes(int row) {
  const TRepoItem& item = FHfItems[static_cast<std::size_t>(row)];
  QStringList notes;
  if (item.Item.Kind == TModelItemKind::Projector) notes << "proiettore visione";
  if (!item.Item.Complete)
    notes << QString("incompleto: %1 parti su %2").arg(item.Files.size()).arg(item.Item.PartCount);
  if (FRecommended && *FRecommended == static_cast<std::size_t>(row)) notes << "consigliato";
  if (item.AlreadyDownloaded) notes << QString::fromUtf8("già scaricato");
  lstHfFiles->item(row, ColNotes)->setText(notes.join(", "));
}

// ---- Download ----

void TModelPanel::btnDownloadHfClick() {
  const int index = lstHfFiles->SelectedIndex();
  if (index < 0 || index >= static_cast<int>(FHfItems.size()) || !FHfRepo || !FContext->Config()) {
    ShowMessage(this, "Seleziona prima un file .gguf dalla lista.");
    return;
  }
  const TRepoItem& item = FHfItems[static_cast<std::size_t>(index)];
  if (!item.Item.Complete) {
    ShowMessage(this,
                "Il repository non contiene tutte le parti di questo modello: "
                "non si può scaricare.");
    return;
  }
  FDownloading = true;
  btnDownloadHf->setEnabled(false);
  const TWorkCallbacks callbacks =
      FProgress->Start(FContext->Guard(), FContext->WorkCallbacks(FProgress->Bar()));
  RunGuarded<std::string>(
      FContext->Guard(),
      [repo = *FHfRepo, files = item.Files, split = item.Item.Kind == TModelItemKind::SplitSet,
       folder = FContext->Config()->ModelsFolder, callbacks] {
        return split ? DownloadModelSet(repo, files, folder, callbacks)
                     : DownloadModel(repo, files.front(), folder, callbacks);
      },
      std::bind_front(&TModelPanel::ModelFinalStep, this, FListing, static_cast<std::size_t>(index),
                      item.Item.Kind == TModelItemKind::Projector));
}

void TModelPanel::ModelFinalStep(int listing, std::size_t item, bool projector,
                                 const TWorkerOutcome& outcome, const std::string&) {
  FDownloading = false;
  btnDownloadHf->setEnabled(true);
  FProgress->Finish(outcome.Ok);
  if (outcome.Ok && listing == FListing && item < FHfItems.size()) {
    FHfItems[item].AlreadyDownloaded = true;
    ShowNotes(static_cast<int>(item));
  }
  // A projector is no model of its own: the model beside it is started with it.
  FContext->ShowDownloadEnd(outcome, FProgress->Bar(),
                            projector ? "Download del proiettore visione completato: sarà usato "
                                        "con il modello che lo accompagna."
                                      : "Download modello completato.",
                            "Download modello annullato.",
                            "Errore durante il download del modello: ");
}
