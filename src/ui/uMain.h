#pragma once
// The main window: model, backend and parameter choice, server start and stop, health
// monitoring, the server's log, and the way into the download window.

#include <QStringList>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uAsyncGuard.h"
#include "discovery/uHardwareDetect.h"
#include "discovery/uModelLibrary.h"
#include "discovery/uModelScanner.h"
#include "remote/uEngineBuildCache.h"
#include "server/uSpeedMeasure.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;
class TEngineDevicesView;
class TLiveSpeedChart;
class TLogView;
class TModelCombo;
class TRpcPanel;
class TServerAddressPanel;
class TRouterModelsPanel;
class TServerParamsPanel;
class TServerStarter;

class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  // `programFolder` holds config.ini, models and bin (default: the executable's folder);
  // `hardware` says where detection looks (default: the real machine).
  explicit TfrmMain(const std::string& programFolder = {},
                    const THardwareDetectOptions& hardware = {}, QWidget* parent = nullptr);
  // Settings, engines and models where `folders` says (chosen at start).
  explicit TfrmMain(const TDataFolders& folders, const THardwareDetectOptions& hardware = {},
                    QWidget* parent = nullptr);
  ~TfrmMain() override;

  // Read access for the download window and tests.
  TAppConfig& Config() { return *FConfig; }
  const THardwareDetectOptions& HardwareOptions() const { return FHardwareOptions; }
  // The detected hardware; nothing while detection runs.
  const std::optional<THardwareInfo>& Hardware() const { return FHardware; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void FormCreate();
  void FormDestroy();
  // Detects the hardware on a worker; the labels say so until ShowHardwareInfo.
  void StartHardwareDetection();
  // Undoes, on a worker, an engine swap a kill left half done; the backend line follows.
  void FinishInterruptedEngineSwaps();
  void ShowHardwareInfo(const THardwareInfo& info);
  void UpdateBackendStatus();
  void RefreshModelList();
  void LoadSettingsToControls();
  void SaveControlsToSettings();
  std::string ServerExePath() const;

  void btnChangeModelFolderClick();
  void btnRefreshModelsClick();
  void cmbBackendMainChange();
  void btnStartClick();
  void btnStopClick();
  void btnOpenBrowserClick();
  void btnDownloadModulesClick();
  // A line of the window's own for the log.
  void Log(const std::string& line);
  void CreateStarter();
  // Reads the headers of the models folder on a worker; the list follows when done.
  void StartModelLibraryLoad();
  void cmbModelChange();
  // Says in the log which vision projectors no model uses.
  void ReportUnusedProjectors(const TModelLibrary& library);
  // Context maximum and fit marker for the selected model.
  void UpdateSelectedModelFacts();
  void UpdateModelFit();
  void btnDeleteModelClick();
  void btnOpenModelsFolderClick();
  // The status line, the title and the buttons as the server's state has them.
  void ShowServerState();
  void SaveSettingsNow();
  std::string LogFolder() const;
  void btnOpenLogFolderClick();
  // Shows why the server ended, once the view has caught up with its last lines.
  void ShowPendingExplanation();
  // Whether the server may listen on `host`: loopback, agreed before, or agreed now.
  bool AllowNetwork(const std::string& host);
  // Speed: the measurements (read on a worker), the recommendation they give (else the
  // hardware's rule), the measuring window, and the live chart following a ready server.
  void LoadSpeedRuns();
  void ShowRecommendation();
  void btnMeasureSpeedClick();
  void FollowServerSpeed();

  QGroupBox* pnlModel;
  TModelCombo* cmbModel;
  QPushButton* btnChangeModelFolder;
  QPushButton* btnRefreshModels;
  QLabel* lblModelsFolder;
  QGroupBox* pnlHardware;
  QLabel* lblCpu;
  QLabel* lblGpu;
  QLabel* lblVulkan;
  QLabel* lblBackendChoice;
  QComboBox* cmbBackendMain;
  QLabel* lblBackendStatus;
  // What the selected engine sees, and what its backend still needs.
  TEngineDevicesView* lblEngineDevices;
  QLabel* lblBackendRecommend;
  TServerParamsPanel* pnlParams;
  TServerAddressPanel* pnlAddress;
  TRpcPanel* pnlRpc;
  TRouterModelsPanel* pnlRouter;
  QPushButton* btnStart;
  QPushButton* btnStop;
  QPushButton* btnOpenBrowser;
  QPushButton* btnDownloadModules;
  TLogView* memLog;
  QTabWidget* tabsBottom;

  std::unique_ptr<TAppConfig> FConfig;
  std::unique_ptr<TServerStarter> FStarter;
  TAsyncGuardPtr FGuard;

  THardwareDetectOptions FHardwareOptions;
  std::optional<THardwareInfo> FHardware;
  bool FDestroyed = false;

  QLabel* lblRam;
  QLabel* lblModelFit;
  QPushButton* btnDeleteModel;
  QPushButton* btnOpenModelsFolder;
  // Shared with the worker reading headers, which may end after the window.
  std::shared_ptr<THeaderCache> FHeaderCache = std::make_shared<THeaderCache>();
  // Which build each installed engine is; shared with the workers that ask.
  std::shared_ptr<TEngineBuildCache> FEngineBuilds = std::make_shared<TEngineBuildCache>();
  // Projectors already said to be unused.
  std::set<std::string> FReportedProjectors;
  // Counts library loads, so only the newest one's result is shown.
  int FLibraryLoad = 0;
  QLabel* lblStatus;
  QPushButton* btnOpenLogFolder;
  // Why the server ended, shown once the view has caught up with its last lines.
  QString FPendingExplanation;
  QPushButton* btnMeasureSpeed;
  TLiveSpeedChart* chrLiveSpeed;
  std::vector<TSpeedRun> FSpeedRuns;
};
