#pragma once
// The model half of the download window: searches the Hugging Face index, lists a
// repository's GGUF files as the user chooses among them (a split model as one row,
// vision projectors marked, how each fits this PC, the suggested quantisation, what is
// already in the models folder, what was paused halfway) and downloads the chosen one,
// pausing and resuming it, or discards what a paused one left. It logs, reports and is
// stopped through its window.

#include <QGroupBox>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uSplitModels.h"
#include "remote/uHfHub.h"

class QLabel;
class QLineEdit;
class QPushButton;
class TDownloadProgress;
class TListView;
class IDownloadContext;
struct TWorkerOutcome;

// One row of the repository list.
struct TRepoItem {
  TModelItem Item;
  // The repository's files of the item, in part order (size and checksum as listed).
  std::vector<THfFile> Files;
  bool AlreadyDownloaded = false;
  // What a download would go on from (ResumableBytes, remote/uModelDownload.h).
  int64_t ResumableBytes = 0;
};

class TModelPanel : public QGroupBox {
  Q_OBJECT

 public:
  // `context` (the window, which owns the panel) lends it its log, guard, configuration
  // and hardware detection.
  TModelPanel(QWidget* parent, IDownloadContext* context);

  // Starts a search of the model index (empty text: the most downloaded) and returns.
  void LoadHfSearchResults(const QString& query);
  // Starts listing the .gguf files of the repository in edtHfRepo and returns.
  void LoadHfFiles();
  // A model download runs.
  bool Busy() const { return FDownloading; }
  // Where the keyboard starts: the search text.
  void FocusSearch();

 private:
  void btnHfSearchClick();
  void lstHfSearchResultsClick();
  void lstHfSearchResultsDblClick();
  void btnFetchHfClick();
  void btnDownloadHfClick();
  void btnDeletePartialClick();
  // Copies the repository of result `row` into the "org/repo" field.
  void CopyRepository(int row);

  // The steps the workers hand back to the UI thread.
  void SearchStep(const TWorkerOutcome& outcome, std::vector<THfSearchResult> results);
  void FilesStep(const THfRepo& repo, const TWorkerOutcome& outcome, std::vector<TRepoItem> items);
  void ModelFinalStep(int listing, std::size_t item, bool projector, const TWorkerOutcome& outcome,
                      const std::string& path);
  void DiscardStep(int listing, std::size_t item, const QString& name,
                   const TWorkerOutcome& outcome, int64_t left);
  // Looks again, off the UI thread, at what row `item` of listing `listing` could go on
  // from; after a pause (`paused`) the log says it.
  void RefreshResumable(int listing, std::size_t item, bool paused);

  // Fills the repository list from FHfItems and selects the suggested row.
  void ShowFiles();
  void ShowNotes(int row);
  // "Scarica selezionato" or "Riprendi", and "Elimina parziale", for the selected row.
  void UpdateDownloadButtons();

  IDownloadContext* FContext;
  QLabel* lblHfSearch;
  QLineEdit* edtHfSearch;
  QPushButton* btnHfSearch;
  TListView* lstHfSearchResults;
  QLabel* lblHfRepo;
  QLineEdit* edtHfRepo;
  QPushButton* btnFetchHf;
  TListView* lstHfFiles;
  QPushButton* btnDownloadHf;
  TDownloadProgress* FProgress;  // bar, progress line and "Pausa" of the model download
  QPushButton* btnDeletePartial;

  std::vector<THfSearchResult> FHfSearchResults;
  std::optional<THfRepo> FHfRepo;
  std::vector<TRepoItem> FHfItems;
  std::optional<std::size_t> FRecommended;
  // Counts the listings shown, so a download's end marks its row only in the same list.
  int FListing = 0;
  bool FDownloading = false;
  bool FDiscarding = false;
  bool FHfListing = false;
};
