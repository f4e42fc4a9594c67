/*
 * Builds the Hugging Face half of the download window and drives its background jobs: a search, a
 * repository listing, a download, a recount of a partial file and a discard. Each job runs through
 * RunGuarded on the context's guard and returns in a step method on the UI thread, which clears
 * the busy flag it set and refreshes rows. FHfItems is the state the steps share, one entry per
 * row of lstHfFiles. FListing grows with each listing started, and a job started on one listing
 * changes its row only while FListing still has that value. UpdateDownloadButtons runs after each
 * change of a busy flag or of the selection.
 */
#include "ui/uModelPanel.h"

#include <QApplication>
#include <QBoxLayout>
#include <QBrush>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidgetItem>
#include <algorithm>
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

// Column indices of lstHfFiles, in the order the constructor creates its columns.
enum TFileColumn { ColFile, ColQuant, ColSize, ColFit, ColNotes };

// The constructor measures both captions to size the button for the wider one.
const char* const kDownloadCaption = "&Scarica selezionato";
const char* const kResumeCaption = "&Riprendi";

// True for empty text and for text made only of code points 32 and below. It only picks which
// message is shown; the query goes to the search as typed.
bool OnlyBlanks(const QString& text) {
  for (const QChar c : text)
    if (c.unicode() > 32) return false;
  return true;
}

// RamAvailableMB times this gives bytes, in 64 bits: 16384 MB gives 17179869184 bytes.
constexpr int64_t kMiB = 1024 * 1024;

// A row that is a whole model (what fit markers and the suggestion are about).
bool IsWholeModel(const TRepoItem& item) {
  // Projectors and split sets missing parts get no fit marker and are never suggested.
  return item.Item.Kind != TModelItemKind::Projector && item.Item.Complete;
}

// The repository's .gguf files as rows, split parts joined into one set, in listing order,
// each marked when it is already in `modelsFolder` (none when empty), or with what a
// download of it would go on from. Reads the folder.
std::vector<TRepoItem> GroupRepoFiles(const std::vector<THfFile>& files,
                                      const std::string& modelsFolder) {
  // GroupModelFiles sees names and sizes only; byName maps each part back to its full THfFile.
  // With a repeated file name, emplace keeps the first one listed.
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
    // Only complete items are looked up in the folder; the partial size is measured only when the
    // whole file is not there yet.
    if (!modelsFolder.empty() && model.Complete) {
      item.AlreadyDownloaded = IsAlreadyDownloaded(modelsFolder, model.FirstFile, model.TotalSize);
      if (!item.AlreadyDownloaded) item.ResumableBytes = ResumableBytes(item.Files, modelsFolder);
    }
    // Moved last, since FirstFile and TotalSize are read above.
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
  // Each label stands beside its field, so the lists get the height of a row more.
  lblHfSearch = NewLabel(this, "lblHfSearch", "Cerca &modelli GGUF:");
  edtHfSearch = NewEdit(this, "edtHfSearch");
  edtHfSearch->setPlaceholderText("vuoto = elenco dei più popolari");
  lblHfSearch->setBuddy(edtHfSearch);
  btnHfSearch = NewButton(this, "btnHfSearch", "&Cerca");
  AddRow(model, {lblHfSearch, edtHfSearch, btnHfSearch}, edtHfSearch);
  lstHfSearchResults = new TListView(
      this, "lstHfSearchResults",
      {{"Repository", Px(480)}, {"Parametri", Px(120)}, {"Download", Px(135)}, {"Like", Px(105)}});
  lstHfSearchResults->FitColumns(0);
  lstHfSearchResults->setTextElideMode(Qt::ElideMiddle);
  // The two lists share the spare height 2 to 3, the files getting more.
  model->addWidget(lstHfSearchResults, 2);
  lblHfRepo = NewLabel(this, "lblHfRepo", "&Oppure \"org/repo\" o URL:");
  edtHfRepo = NewEdit(this, "edtHfRepo");
  edtHfRepo->setPlaceholderText("org/repo o https://huggingface.co/org/repo");
  lblHfRepo->setBuddy(edtHfRepo);
  btnFetchHf = NewButton(this, "btnFetchHf", "Cerca &file .gguf");
  AddRow(model, {lblHfRepo, edtHfRepo, btnFetchHf}, edtHfRepo);
  lstHfFiles = new TListView(this, "lstHfFiles",
                             {{"File", Px(390)},
                              {"Quantizzazione", Px(165)},
                              {"Dimensione", Px(135)},
                              {"Memoria", Px(300)},
                              {"Note", Px(270)}});
  // The notes stay in sight; long names give way, keeping their quantisation (at the
  // end) in sight, the whole name in the tooltip.
  lstHfFiles->FitColumns(ColFile);
  lstHfFiles->setTextElideMode(Qt::ElideMiddle);
  // The files are what the user came for: they get the larger share of the height.
  model->addWidget(lstHfFiles, 3);
  // The button starts with the resume caption only so that caption's width can be measured.
  btnDownloadHf = NewButton(this, "btnDownloadHf", kResumeCaption);
  const int resumeWidth = btnDownloadHf->sizeHint().width();
  btnDownloadHf->setText(kDownloadCaption);
  // The caption changes with the row: the button keeps its place.
  btnDownloadHf->setMinimumWidth(std::max(resumeWidth, btnDownloadHf->sizeHint().width()));
  FProgress =
      new TDownloadProgress(this, "pbHfDownload", "lblHfProgress", "btnHfPause", TStopKind::Pause);
  btnDeletePartial = NewButton(this, "btnDeletePartial", "&Elimina parziale");
  btnDeletePartial->setEnabled(false);
  QBoxLayout* row = AddRow(model, {btnDownloadHf, FProgress, btnDeletePartial}, FProgress);
  // Both buttons stay at the row's top when the progress part is taller than they are.
  row->setAlignment(btnDownloadHf, Qt::AlignTop);
  row->setAlignment(btnDeletePartial, Qt::AlignTop);
  // The lists give way first; each keeps a few lines.
  for (QWidget* list : std::initializer_list<QWidget*>{lstHfSearchResults, lstHfFiles})
    list->setMinimumHeight(Px(96));

  connect(btnHfSearch, &QPushButton::clicked, this, &TModelPanel::btnHfSearchClick);
  connect(edtHfSearch, &QLineEdit::returnPressed, this, &TModelPanel::btnHfSearchClick);
  connect(btnFetchHf, &QPushButton::clicked, this, &TModelPanel::btnFetchHfClick);
  connect(edtHfRepo, &QLineEdit::returnPressed, this, &TModelPanel::btnFetchHfClick);
  connect(btnDownloadHf, &QPushButton::clicked, this, &TModelPanel::btnDownloadHfClick);
  connect(btnDeletePartial, &QPushButton::clicked, this, &TModelPanel::btnDeletePartialClick);
  // Moving the selection re-decides between downloading and resuming.
  connect(lstHfFiles, &QTableWidget::itemSelectionChanged, this,
          &TModelPanel::UpdateDownloadButtons);
  lstHfSearchResults->OnClick = [this] { lstHfSearchResultsClick(); };
  lstHfSearchResults->OnDblClick = [this] { lstHfSearchResultsDblClick(); };
  // The arrow keys choose a repository as a click does; Enter lists it.
  lstHfSearchResults->OnCurrentRow = [this](int row) { CopyRepository(row); };
  // If the current row is out of range, the field keeps its text and Enter lists whatever it
  // holds.
  lstHfSearchResults->OnEnter = [this] {
    CopyRepository(lstHfSearchResults->currentRow());
    if (!edtHfRepo->text().isEmpty()) LoadHfFiles();
  };
}

void TModelPanel::FocusSearch() { edtHfSearch->setFocus(); }

// ---- Search ----

void TModelPanel::LoadHfSearchResults(const QString& query) {
  // Old results go at once, so a failed search leaves no stale rows.
  lstHfSearchResults->setRowCount(0);
  // Re-enabled in SearchStep on success and on failure alike.
  btnHfSearch->setEnabled(false);
  if (OnlyBlanks(query)) {
    FContext->Log("Elenco dei modelli GGUF più popolari su Hugging Face...");
    lstHfSearchResults->SetStatus("Lettura dei modelli più popolari...");
  } else {
    FContext->Log("Ricerca modelli GGUF su Hugging Face: \"" + query + "\"...");
    lstHfSearchResults->SetStatus("Ricerca in corso...");
  }
  // The worker gets the query as std::string and its own copy of the guard, which it polls to stop
  // early.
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
    // In the list the user looks at, not only in the log.
    const QString failed = Q("Ricerca non riuscita: " + outcome.ErrorMsg);
    FContext->Log(failed);
    lstHfSearchResults->SetStatus(failed, true);
    return;
  }
  FHfSearchResults = std::move(results);
  for (const auto& result : FHfSearchResults)
    lstHfSearchResults->AddRow({Q(result.RepoId), Q(result.ParamSize),
                                Q(FormatCount(result.Downloads)), Q(FormatCount(result.Likes))});
  // The repository column is shortened in the middle, so each row's tooltip carries the whole id.
  for (int row = 0; row < lstHfSearchResults->rowCount(); ++row)
    lstHfSearchResults->item(row, 0)->setToolTip(lstHfSearchResults->item(row, 0)->text());
  lstHfSearchResults->SetStatus(FHfSearchResults.empty() ? "Nessun repository GGUF trovato."
                                                         : QString());
  // "Trovato 1", "Trovati 2": the verb agrees with the number.
  FContext->Log(
      QString(FHfSearchResults.size() == 1 ? "Trovato %1 repository." : "Trovati %1 repository.")
          .arg(FHfSearchResults.size()));
}

void TModelPanel::btnHfSearchClick() { LoadHfSearchResults(edtHfSearch->text()); }

// A row of -1 or past the results leaves the field as it was.
void TModelPanel::CopyRepository(int row) {
  if (row >= 0 && row < static_cast<int>(FHfSearchResults.size()))
    edtHfRepo->setText(Q(FHfSearchResults[static_cast<std::size_t>(row)].RepoId));
}

void TModelPanel::lstHfSearchResultsClick() { CopyRepository(lstHfSearchResults->SelectedIndex()); }

void TModelPanel::lstHfSearchResultsDblClick() {
  lstHfSearchResultsClick();
  // Nothing is listed when the click left the field empty.
  if (!edtHfRepo->text().isEmpty()) LoadHfFiles();
}

// ---- A repository's files ----

void TModelPanel::btnFetchHfClick() { LoadHfFiles(); }

void TModelPanel::LoadHfFiles() {
  // One listing at a time: a double-click meanwhile waits for the running one.
  if (FHfListing) return;
  lstHfFiles->setRowCount(0);
  lstHfFiles->SetStatus(QString());
  // The previous listing's rows and suggestion go before the input is parsed, so an invalid input
  // also leaves an empty list.
  FHfRepo.reset();
  FHfItems.clear();
  FRecommended.reset();
  // A download or discard still running now belongs to an old listing, and its end will not mark a
  // row of the new one.
  ++FListing;
  // What an ended download showed belongs to the former list.
  FProgress->Clear();
  // With no rows the caption goes back to "Scarica selezionato" and "Elimina parziale" turns off.
  UpdateDownloadButtons();
  const std::optional<THfRepo> repo = ParseHfRepoInput(S(edtHfRepo->text()));
  if (!repo) {
    ShowError(this, "URL o \"org/repo\" di Hugging Face non valido.");
    return;
  }
  FHfListing = true;
  btnFetchHf->setEnabled(false);
  FContext->Log(Q("Ricerca file .gguf in " + repo->Id() + "..."));
  lstHfFiles->SetStatus(Q("Ricerca dei file .gguf di " + repo->Id() + "..."));
  // What is already downloaded is looked up beside the listing, off the UI thread.
  const std::string folder = FContext->Config() ? FContext->Config()->ModelsFolder : std::string();
  RunGuarded<std::vector<TRepoItem>>(
      FContext->Guard(),
      [repo = *repo, folder, guard = FContext->Guard()] {
        return GroupRepoFiles(ListGgufFiles(repo, [guard] { return guard->IsCancelled(); }),
                              folder);
      },
      std::bind_front(&TModelPanel::FilesStep, this, *repo));
}

void TModelPanel::FilesStep(const THfRepo& repo, const TWorkerOutcome& outcome,
                            std::vector<TRepoItem> items) {
  // Cleared first, so a failed listing still allows another.
  FHfListing = false;
  btnFetchHf->setEnabled(true);
  if (!outcome.Ok) {
    const QString failed =
        Q("Elenco dei file di " + repo.Id() + " non riuscito: " + outcome.ErrorMsg);
    FContext->Log(failed);
    lstHfFiles->SetStatus(failed, true);
    return;
  }
  // Set only on success; btnDownloadHfClick refuses to start without it.
  FHfRepo = repo;
  FHfItems = std::move(items);
  std::size_t files = 0;
  // Files, not rows, are counted: a set of 3 parts plus one single file gives 2 rows and "Trovati
  // 4 file .gguf.".
  for (const TRepoItem& item : FHfItems) files += item.Files.size();
  lstHfFiles->SetStatus(FHfItems.empty() ? Q("Nessun file .gguf in " + repo.Id() + ".")
                                         : QString());
  // Listed from the keyboard (Enter on a repository, in the field or on the button): the
  // keys go on in the files.
  const QWidget* focus = QApplication::focusWidget();
  if (!FHfItems.empty() && (focus == lstHfSearchResults || focus == edtHfRepo ||
                            focus == btnFetchHf || focus == btnHfSearch))
    lstHfFiles->setFocus(Qt::OtherFocusReason);
  ShowFiles();
  FContext->Log(
      QString(files == 1 ? "Trovato %1 file .gguf." : "Trovati %1 file .gguf.").arg(files));
}

void TModelPanel::ShowFiles() {
  lstHfFiles->setRowCount(0);
  const std::optional<THardwareInfo>& hardware = FContext->Hardware();
  // Without detected hardware both are 0, no row is suggested and the Memoria column stays empty.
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
    // The shown name and its tooltip carry the part count; the quantisation is read from the name
    // with ".gguf" appended.
    if (model.Kind == TModelItemKind::SplitSet) {
      name += QString(" (%1 parti)").arg(model.PartCount);
      quant = ExtractQuant(model.Name + ".gguf");
    }
    lstHfFiles->AddRow({name, Q(quant), Q(FormatBytes(model.TotalSize)), QString(), QString()});
    // Rows are added in FHfItems order, so a row number is also an index into FHfItems.
    const int row = lstHfFiles->rowCount() - 1;
    lstHfFiles->item(row, ColFile)->setToolTip(name);
    if (hardware && IsWholeModel(FHfItems[i])) {
      // A remote file is known by its size only. The other PCs' free memory counts like
      // this PC's GPU memory: the layers go there.
      const int64_t remote = FContext->RemoteFreeBytes();
      TFitEstimate fit = EstimateFit(model.TotalSize, vram + remote, ram);
      fit.GpuMemoryUnknown = GpuMemoryUnknown(*hardware);
      QString label = Q(FitLabel(fit.Kind));
      // The note appears only when the remote memory changes the outcome; RemotePcs() + 1 counts
      // this PC too, so 2 remote PCs show "entra con 3 PC".
      if (remote > 0 && EstimateFit(model.TotalSize, vram, ram).Kind != fit.Kind)
        label += " (entra con " + QString::number(FContext->RemotePcs() + 1) + " PC)";
      QTableWidgetItem* cell = lstHfFiles->item(row, ColFit);
      cell->setText(QString::fromUtf8("● ") + label);
      cell->setForeground(QBrush(FitColour(fit.Kind)));
      cell->setToolTip(Q(FitDetails(fit)));
    }
    ShowNotes(row);
  }
  // In sight however many rows come before it.
  if (FRecommended) lstHfFiles->ShowRow(static_cast<int>(*FRecommended));
  UpdateDownloadButtons();
}

void TModelPanel::ShowNotes(int row) {
  // `row` must be an index into FHfItems; each caller checks it against the size first.
  const TRepoItem& item = FHfItems[static_cast<std::size_t>(row)];
  QStringList notes;
  if (item.Item.Kind == TModelItemKind::Projector) notes << "proiettore visione";
  if (!item.Item.Complete)
    notes << QString("incompleto: %1 parti su %2").arg(item.Files.size()).arg(item.Item.PartCount);
  if (FRecommended && *FRecommended == static_cast<std::size_t>(row)) notes << "consigliato";
  // A file already in the folder shows no partial size, even if one was recorded.
  if (item.AlreadyDownloaded)
    notes << QString::fromUtf8("già scaricato");
  else if (item.ResumableBytes > 0)
    notes << "parziale: " + Q(FormatBytes(item.ResumableBytes));
  QTableWidgetItem* cell = lstHfFiles->item(row, ColNotes);
  cell->setText(notes.join(", "));
  cell->setToolTip(cell->text());
}

void TModelPanel::UpdateDownloadButtons() {
  const int index = lstHfFiles->SelectedIndex();
  // Resuming needs a valid selected row that is not whole yet and has bytes on disk.
  const bool resumable = index >= 0 && index < static_cast<int>(FHfItems.size()) &&
                         !FHfItems[static_cast<std::size_t>(index)].AlreadyDownloaded &&
                         FHfItems[static_cast<std::size_t>(index)].ResumableBytes > 0;
  const bool idle = !FDownloading && !FDiscarding;
  btnDownloadHf->setText(resumable ? kResumeCaption : kDownloadCaption);
  // Enabled while idle even with nothing selected; the click then asks for a selection.
  btnDownloadHf->setEnabled(idle);
  btnDeletePartial->setEnabled(idle && resumable);
}

// ---- Download ----

void TModelPanel::btnDownloadHfClick() {
  // A second click or Enter while busy does nothing.
  if (FDownloading || FDiscarding) return;
  const int index = lstHfFiles->SelectedIndex();
  // No selection, no successful listing or no configuration all get the same message.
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
  // Set before the worker starts, so the buttons turn off at once.
  FDownloading = true;
  UpdateDownloadButtons();
  const TWorkCallbacks callbacks =
      FProgress->Start(FContext->Guard(), FContext->WorkCallbacks(FProgress->Bar()));
  RunGuarded<std::string>(
      FContext->Guard(),
      [repo = *FHfRepo, files = item.Files, split = item.Item.Kind == TModelItemKind::SplitSet,
       folder = FContext->Config()->ModelsFolder, callbacks] {
        // A split set downloads all its parts; any other row downloads its single file.
        return split ? DownloadModelSet(repo, files, folder, callbacks)
                     : DownloadModel(repo, files.front(), folder, callbacks);
      },
      std::bind_front(&TModelPanel::ModelFinalStep, this, FListing, static_cast<std::size_t>(index),
                      item.Item.Kind == TModelItemKind::Projector));
}

void TModelPanel::ModelFinalStep(int listing, std::size_t item, bool projector,
                                 const TWorkerOutcome& outcome, const std::string&) {
  FDownloading = false;
  FProgress->Finish(outcome.Ok);
  // A download started on listing 5 marks nothing after a new listing has made FListing 6, nor
  // when its row number is past the current rows.
  if (listing == FListing && item < FHfItems.size()) {
    if (outcome.Ok) {
      FHfItems[item].AlreadyDownloaded = true;
      FHfItems[item].ResumableBytes = 0;
      ShowNotes(static_cast<int>(item));
    } else {
      // Paused, or failed with the partial file kept: the row offers to go on.
      RefreshResumable(listing, item, outcome.Cancelled);
    }
  }
  // Runs after FDownloading is cleared, so the buttons come back on.
  UpdateDownloadButtons();
  // A projector is no model of its own: the model beside it is started with it.
  FContext->ShowDownloadEnd(outcome, FProgress->Bar(),
                            projector ? "Download del proiettore visione completato: sarà usato "
                                        "con il modello che lo accompagna."
                                      : "Download modello completato.",
                            "Download modello in pausa.",
                            "Errore durante il download del modello: ");
}

void TModelPanel::RefreshResumable(int listing, std::size_t item, bool paused) {
  // The folder is read again now, not taken from when the download started.
  const std::string folder = FContext->Config() ? FContext->Config()->ModelsFolder : std::string();
  RunGuarded<int64_t>(
      FContext->Guard(),
      [files = FHfItems[item].Files, folder] { return ResumableBytes(files, folder); },
      [this, listing, item, paused](const TWorkerOutcome& outcome, int64_t bytes) {
        // Checked again: another listing may have started while the worker measured.
        if (!outcome.Ok || listing != FListing || item >= FHfItems.size()) return;
        TRepoItem& row = FHfItems[item];
        row.ResumableBytes = bytes;
        ShowNotes(static_cast<int>(item));
        UpdateDownloadButtons();
        // Only a pause with bytes on disk gets the log line; a failure is reported by
        // ShowDownloadEnd.
        if (paused && bytes > 0)
          FContext->Log(QString("Scaricati %1 di %2: \"Riprendi\" continua da lì.")
                            .arg(Q(FormatBytes(bytes)), Q(FormatBytes(row.Item.TotalSize))));
      });
}

// ---- Discarding what a paused download left ----

void TModelPanel::btnDeletePartialClick() {
  // Unlike the download button, invalid states return without a message.
  const int index = lstHfFiles->SelectedIndex();
  if (FDownloading || FDiscarding || index < 0 || index >= static_cast<int>(FHfItems.size()) ||
      !FContext->Config())
    return;
  const TRepoItem& item = FHfItems[static_cast<std::size_t>(index)];
  // The recorded partial size decides, not the disk; a row with none does nothing.
  if (item.ResumableBytes <= 0) return;
  // The cell's text, so a split set is named with its part count.
  const QString name = lstHfFiles->item(index, ColFile)->text();
  if (!AskYesNo(this, QString("Eliminare la parte già scaricata di %1 (%2)? Il download dovrà "
                              "ricominciare da zero.")
                          .arg(name, Q(FormatBytes(item.ResumableBytes)))))
    return;
  FDiscarding = true;
  UpdateDownloadButtons();
  // The worker deletes the parts, then measures what is left, so the row shows the real remainder,
  // 0 when all went.
  RunGuarded<int64_t>(
      FContext->Guard(),
      [files = item.Files, folder = FContext->Config()->ModelsFolder] {
        DiscardPartialModel(files, folder);
        return ResumableBytes(files, folder);
      },
      std::bind_front(&TModelPanel::DiscardStep, this, FListing, static_cast<std::size_t>(index),
                      name));
}

void TModelPanel::DiscardStep(int listing, std::size_t item, const QString& name,
                              const TWorkerOutcome& outcome, int64_t left) {
  FDiscarding = false;
  // The row changes only on success, in the same listing and while its index still exists.
  if (outcome.Ok && listing == FListing && item < FHfItems.size()) {
    FHfItems[item].ResumableBytes = left;
    ShowNotes(static_cast<int>(item));
  }
  UpdateDownloadButtons();
  // The error goes to the log and to a dialog; the row keeps its former size.
  if (!outcome.Ok) {
    const QString failed = "Eliminazione non riuscita: " + Q(outcome.ErrorMsg);
    FContext->Log(failed);
    ShowError(this, failed);
    return;
  }
  FContext->Log("Eliminata la parte scaricata di " + name + ".");
}
