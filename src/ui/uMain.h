#pragma once
// The main window: model, backend and parameter choice, server start and stop, health
// monitoring, the server's log, and the way into the download window.

#include <QStringList>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uAsyncGuard.h"
#include "discovery/uHardwareDetect.h"
#include "discovery/uModelLibrary.h"
#include "discovery/uModelScanner.h"
#include "remote/uEngineVersion.h"
#include "server/uServerState.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class TLlamaProcess;
class TServerLogFile;
struct TStartPortProbe;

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
  void tmrHealthTimer();
  void HandleServerLog(const std::string& line);
  void HandleServerStateChange(bool running);
  // The model list: the entry chosen in the combo, if any.
  const TLibraryEntry* SelectedModel() const;
  // Fills the combo from `library`, keeping the model at `wantedPath` selected.
  void ShowModelLibrary(TModelLibrary library, const std::string& wantedPath);
  // Reads the headers of the models folder on a worker; the list follows when done.
  void StartModelLibraryLoad();
  void cmbModelChange();
  // Context maximum and fit marker for the selected model.
  void UpdateSelectedModelFacts();
  void UpdateModelFit();
  void btnDeleteModelClick();
  void btnOpenModelsFolderClick();
  // Server start in steps: the typed numbers, the port, then the spawn.
  bool ReadNumberFields();
  void ContinueStart(const TStartPortProbe& probe);
  void SpawnServer();
  void StartRefused();
  // The server ended without being asked to: says why.
  void ServerEndedByItself();
  void ShowServerState();
  void SaveSettingsNow();
  std::string LogFolder() const;
  void btnOpenLogFolderClick();
  // Shows the lines gathered so far (for about a turn's budget; the rest shortly after)
  // and flushes the log file.
  void FlushLog();
  // Appends `lines` to the view, first dropping the oldest ones past the cap.
  void AppendLogLines(const QStringList& lines);
  // Shows why the server ended, when that is waiting for the view.
  void ShowPendingExplanation();

  QGroupBox* pnlModel;
  QComboBox* cmbModel;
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
  QLabel* lblBackendRecommend;
  QGroupBox* pnlParams;
  QLabel* lblContextSize;
  QSpinBox* seContextSize;
  QLabel* lblThreads;
  QSpinBox* seThreads;
  QLabel* lblGpuLayers;
  QSpinBox* seGpuLayers;
  QLabel* lblBatchSize;
  QSpinBox* seBatchSize;
  QLabel* lblTemperature;
  QLineEdit* edtTemperature;
  QLabel* lblTopK;
  QSpinBox* seTopK;
  QLabel* lblTopP;
  QLineEdit* edtTopP;
  QLabel* lblHost;
  QLineEdit* edtHost;
  QLabel* lblPort;
  QSpinBox* sePort;
  QPushButton* btnStart;
  QPushButton* btnStop;
  QPushButton* btnOpenBrowser;
  QPushButton* btnDownloadModules;
  QPlainTextEdit* memLog;
  QTimer* tmrHealth;

  std::unique_ptr<TAppConfig> FConfig;
  std::unique_ptr<TLlamaProcess> FLlamaProcess;
  TAsyncGuardPtr FGuard;
  bool FServerReady = false;
  bool FHealthPending = false;
  // Counts start requests, so a probe answer is matched with the run it was sent for.
  int FRunNumber = 0;

  THardwareDetectOptions FHardwareOptions;
  std::optional<THardwareInfo> FHardware;
  bool FDestroyed = false;

  QLabel* lblRam;
  QLabel* lblModelFit;
  QPushButton* btnDeleteModel;
  QPushButton* btnOpenModelsFolder;
  // The models of the folder, as the combo lists them (same order).
  TModelLibrary FLibrary;
  // Shared with the worker reading headers, which may end after the window.
  std::shared_ptr<THeaderCache> FHeaderCache = std::make_shared<THeaderCache>();
  // What --version said of an engine without a record, by executable, size and time of
  // change: asked once, not at every refresh (it may take up to 10 s).
  std::map<std::string, std::optional<TEngineVersion>> FEngineVersions;
  // Counts library loads, so only the newest one's result is shown.
  int FLibraryLoad = 0;
  // What the running server was started with: deleting those files is refused.
  std::vector<std::string> FServerFiles;
  QLabel* lblStatus;
  QPushButton* btnOpenLogFolder;
  TServerState FServerState;
  std::unique_ptr<TServerLogFile> FLogFile;
  // What a start checking the port on a worker goes on with.
  bool FPortCheckPending = false;
  std::string FPendingExePath;
  std::string FPendingModelPath;
  std::string FPendingProjectorPath;
  QTimer* tmrLogFlush;
  QStringList FPendingLog;
  // Why the server ended, shown once the view has caught up with its last lines.
  QString FPendingExplanation;
};
