#pragma once
// The download window: installs a llama.cpp engine build for a backend (upper half) and
// finds and downloads GGUF models from Hugging Face (lower half). Opened modally from the
// main window, which lends it its TAppConfig and its hardware detection. The work itself
// runs on workers (InstallEngine, DownloadModel, the lookups); the window shows it.

#include <QDialog>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uAsyncGuard.h"
#include "discovery/uHardwareDetect.h"
#include "remote/uDownloadFile.h"
#include "remote/uGitHubReleases.h"
#include "remote/uHfHub.h"
#include "ui/uDownloadContext.h"
#include "ui/uEnginePanel.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TListView;
class TModelPanel;
struct TWorkerOutcome;

class TfrmDownload : public QDialog, public IDownloadContext {
  Q_OBJECT

 public:
  // `config` is borrowed, never freed. `hardware` is the opener's detection, which
  // decides the recommended backend; nothing while that detection still runs.
  TfrmDownload(QWidget* owner, TAppConfig* config, const std::optional<THardwareInfo>& hardware);
  ~TfrmDownload() override;

  TAppConfig* Config() const override { return FConfig; }
  void SetConfig(TAppConfig* config) { FConfig = config; }

  void Log(const QString& text) override;
  TEnginePanel* EnginePanel() const { return pnlBin; }
  // Which server runs now, asked before its engine is replaced.
  void SetRunningServer(TRunningServerProc runningServer);
  // The other PCs' free memory the server would use (see IDownloadContext).
  void SetRemoteMemory(int64_t freeBytes, int pcs) {
    FRemoteFreeBytes = freeBytes;
    FRemotePcs = pcs;
  }

  // The model half's searches (TModelPanel).
  void LoadHfSearchResults(const QString& query);
  void LoadHfFiles();

  // Every way of closing (title bar, "Chiudi", Escape) ends here: refused while the
  // user wants a running download to go on.
  void done(int result) override;

  // What the panels share (IDownloadContext).
  const TAsyncGuardPtr& Guard() const override { return FGuard; }
  const std::optional<THardwareInfo>& Hardware() const override { return FHardware; }
  int64_t RemoteFreeBytes() const override { return FRemoteFreeBytes; }
  int RemotePcs() const override { return FRemotePcs; }
  TWorkCallbacks WorkCallbacks(QProgressBar* bar) override;
  void ShowDownloadEnd(const TWorkerOutcome& outcome, QProgressBar* bar, const QString& done,
                       const QString& cancelled, const QString& errorPrefix) override;

 private:
  void BuildControls();
  void FormCreate();
  bool FormCloseQuery();
  void btnCloseClick();

  TEnginePanel* pnlBin;
  TModelPanel* pnlModel;
  QPlainTextEdit* memLog;
  QPushButton* btnClose;

  TAppConfig* FConfig = nullptr;
  std::optional<THardwareInfo> FHardware;
  int64_t FRemoteFreeBytes = 0;
  int FRemotePcs = 0;
  TAsyncGuardPtr FGuard;
};
