#pragma once
// The engine half of the download window: finds the llama.cpp release that carries the
// chosen backend's build, says whether it is newer than the installed one, installs it
// and swaps back the previous build. The work runs on workers under the window's guard;
// what they say goes to the window's log.

#include <QGroupBox>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "discovery/uHardwareDetect.h"
#include "remote/uGitHubReleases.h"
#include "remote/uReleaseLookup.h"

class QComboBox;
class QLabel;
class TDownloadProgress;
class TEngineDevicesView;
class QPushButton;
class IDownloadContext;
struct TWorkerOutcome;

// The executable the running server was started from; empty when none runs.
using TRunningServerProc = std::function<std::string()>;

class TEnginePanel : public QGroupBox {
  Q_OBJECT

 public:
  // `context` (the window, which owns the panel) lends it its log, guard, configuration
  // and hardware detection.
  TEnginePanel(QWidget* parent, IDownloadContext* context);

  // An installation or a restoration under way.
  bool Busy() const { return FInstalling || FRestoring; }
  // The line under the backend: the archive found, the lookup under way, or else what
  // is installed for the selected backend.
  void UpdateAssetInfo();
  TLlamaBackend SelectedBackend() const;
  void SetRunningServer(TRunningServerProc runningServer) {
    FRunningServer = std::move(runningServer);
  }

 private:
  // What the lookup worker hands back: the choice and the installed build beside it.
  struct TLookup {
    TReleaseChoice Choice;
    std::string UpdateLine;
  };

  void BuildControls();
  void btnFetchReleaseClick();
  void btnDownloadBinClick();
  void btnRestorePreviousClick();
  void cmbBackendChange();

  void ReleaseStep(TLlamaBackend backend, const TWorkerOutcome& outcome, TLookup lookup);
  // Reads, off the UI thread, which build is installed for the selected backend.
  void RefreshInstalled();
  void InstallFinalStep(TLlamaBackend backend, const QString& backendLabel,
                        const TWorkerOutcome& outcome, const std::string& engineFolder);
  // Refreshes "Ripristina precedente" for the selected backend.
  void UpdateRestoreButton();
  // False when the user does not want to touch the engine of the running server.
  bool MayReplaceEngine(TLlamaBackend backend);

  IDownloadContext* FContext;
  QLabel* lblBackend;
  QLabel* lblBackendRecommend;
  QComboBox* cmbBackend;
  QPushButton* btnFetchRelease;
  QLabel* lblAssetInfo;
  QLabel* lblReleaseProblem;
  QLabel* lblUpdateInfo;
  // What the selected backend's engine sees, or the runtime to install first.
  TEngineDevicesView* lblEngineDevices;
  TDownloadProgress* FProgress;  // bar, progress line and "Annulla" of the installation
  QPushButton* btnDownloadBin;
  QPushButton* btnRestorePrevious;

  std::vector<TGithubAsset> FAssets;
  std::optional<TGithubAsset> FSelectedAsset;
  std::string FSelectedTag;
  // The backend the shown release was looked up for.
  TLlamaBackend FLookupBackend = TLlamaBackend::lbCpu;
  TRunningServerProc FRunningServer;
  // What is installed for the selected backend, once read; empty before.
  QString FInstalledText;
  bool FLookingUp = false;
  bool FInstalling = false;
  bool FRestoring = false;
};
