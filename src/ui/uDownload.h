#pragma once
// The download window: installs a llama.cpp engine build for a backend (upper half) and
// finds and downloads GGUF models from Hugging Face (lower half). Opened modally from the
// main window, which lends it its TAppConfig.

#include <QDialog>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uAsyncGuard.h"
#include "discovery/uHardwareDetect.h"
#include "remote/uGitHubReleases.h"
#include "remote/uHFDownload.h"

class QCloseEvent;
class QComboBox;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TListView;

// A progress callable for `ABar`, callable from any thread: it hands at most one update
// per whole percent to the UI thread, and switches the bar to the busy style once when
// the length is not declared. Updates are dropped once `AGuard` is no longer alive.
TProgressProc MakeThrottledProgress(const TAsyncGuardPtr& AGuard, QProgressBar* ABar);
// Hands one update (normal style, position `APct`) of `ABar` to the UI thread.
void QueueProgress(const TAsyncGuardPtr& AGuard, QProgressBar* ABar, int APct);

// Installation, search and download workers that have not ended yet (they are detached;
// tests and the program's exit wait on this).
int ActiveDownloadWorkers();

class TfrmDownload : public QDialog {
  Q_OBJECT

 public:
  // `hardware` says where the recommendation's detection looks (the main window passes
  // its own options).
  explicit TfrmDownload(QWidget* AOwner, const THardwareDetectOptions& hardware = {});
  ~TfrmDownload() override;

  // Borrowed, never freed; empty until the opener sets it.
  TAppConfig* Config() const { return FConfig; }
  void SetConfig(TAppConfig* AConfig) { FConfig = AConfig; }

  // Appends "hh:nn:ss  text" to the log. UI thread only.
  void Log(const QString& text);
  void UpdateAssetInfo();
  TLlamaBackend SelectedBackend() const;

  // Starts a search of the model index (empty text: the most downloaded) and returns.
  void LoadHfSearchResults(const QString& AQuery);
  // Lists the .gguf files of the repository in edtHfRepo; returns when done.
  void LoadHfFiles();

  // Every way of closing (title bar, "Chiudi", Escape) ends here: refused while the
  // user wants a running download to go on.
  void done(int result) override;

 private:
  struct TInstallTask;
  struct TSearchTask;
  struct TModelTask;

  void BuildControls();
  void FormCreate();
  void FormDestroy();
  bool FormCloseQuery();

  void btnFetchReleaseClick();
  void btnDownloadBinClick();
  void btnHfSearchClick();
  void lstHfSearchResultsClick();
  void lstHfSearchResultsDblClick();
  void btnFetchHfClick();
  void btnDownloadHfClick();
  void btnCloseClick();

  void InstallFinalStep(const TInstallTask& task);
  void SearchStep(const TSearchTask& task);
  void ModelFinalStep(const TModelTask& task);

  QGroupBox* pnlBin;
  QLabel* lblBackendRecommend;
  QComboBox* cmbBackend;
  QPushButton* btnFetchRelease;
  QLabel* lblAssetInfo;
  QProgressBar* pbBinDownload;
  QPushButton* btnDownloadBin;
  QGroupBox* pnlModel;
  QLabel* lblHfSearch;
  QLineEdit* edtHfSearch;
  QPushButton* btnHfSearch;
  TListView* lstHfSearchResults;
  QLabel* lblHfRepo;
  QLineEdit* edtHfRepo;
  QPushButton* btnFetchHf;
  TListView* lstHfFiles;
  QProgressBar* pbHfDownload;
  QPushButton* btnDownloadHf;
  QPlainTextEdit* memLog;
  QPushButton* btnClose;

  TAppConfig* FConfig = nullptr;
  THardwareDetectOptions FHardwareOptions;
  std::vector<TGithubAsset> FAssets;
  TGithubAsset FSelectedAsset;
  bool FHasSelectedAsset = false;
  std::vector<THfSearchResult> FHfSearchResults;
  std::string FHfOrg;
  std::string FHfRepo;
  std::vector<THfFile> FHfFiles;
  TAsyncGuardPtr FGuard;
  bool FBinDownloading = false;
  bool FHfDownloading = false;
};
