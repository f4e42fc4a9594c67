#pragma once
// Several PCs together, in the main window's tabs: this PC's sharing (its state and the
// window that starts it) and the other PCs' workers this PC uses (their memory, checked
// on request), which the server start and the fit markers take from here.

#include <QDialog>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uAsyncGuard.h"
#include "server/uRpcShare.h"
#include "server/uRpcWorkers.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TAppConfig;
class TIntSpinBox;

// The consent question before sharing on an address beyond loopback, and the second one
// for every address at once.
QString ShareConsentQuestion(const std::string& host, int32_t port);
QString ShareEverywhereQuestion();

// Where the panel finds what it needs of the rest of the window.
struct TRpcPanelLinks {
  TAppConfig* Config = nullptr;
  std::function<void()> Save;
  // The installed engine's folder (the worker program lies there) and its llama-server.
  std::function<std::string()> EngineFolder;
  std::function<std::string()> ServerExe;
  // This PC's engine build, named when a worker runs another one.
  std::function<std::string()> ThisBuild;
  // Whether our server runs now with the ticked workers.
  std::function<bool()> ServerUsesWorkers;
  // A line for the window's log.
  std::function<void(const std::string&)> Log;
  // The ticked workers or their memory changed: the fit markers follow.
  std::function<void()> WorkersChanged;
};

class TRpcPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TRpcPanel(QWidget* parent);
  ~TRpcPanel() override;

  void Bind(TRpcPanelLinks links);
  std::vector<QWidget*> TabOrder() const;

  // The server's --rpc and --tensor-split for the ticked workers (`localDevices`: this
  // PC's devices in the engine's order, when known); empty without ticked workers.
  std::vector<std::string> ServerArguments(
      const std::optional<std::vector<TEngineDevice>>& localDevices) const;
  std::vector<TRpcWorkerAddress> UsedWorkers() const;
  // Free memory of the ticked workers last seen ready, and how many they are.
  int64_t WorkersFreeBytes() const;
  int ReadyWorkers() const;
  // While the server runs with workers, each is tried every few seconds.
  void WatchServer(bool running);

  TRpcShare& Share() { return *FShare; }
  const std::vector<TRpcWorkerCheck>& Checks() const { return FChecks; }
  // Checks the workers on a worker thread; `done` runs on the UI thread after.
  void Verify(std::function<void()> done = {});
  bool Verifying() const { return FVerifying; }

 signals:
  // This PC's sharing changed state.
  void shareChanged();

 private:
  // The last check of each ticked worker.
  std::vector<TRpcWorkerCheck> UsedChecks() const;
  void ShowStates();
  void btnShareClick();
  void btnWorkersClick();

  TRpcPanelLinks FLinks;
  std::unique_ptr<TRpcShare> FShare;
  std::vector<TRpcWorkerCheck> FChecks;
  std::unique_ptr<TRpcWatch> FWatch;
  TAsyncGuardPtr FGuard = NewAsyncGuard();
  bool FVerifying = false;

  QLabel* lblShareState;
  QPushButton* btnShare;
  QLabel* lblWorkersState;
  QPushButton* btnWorkers;
};

// "Condividi questo PC": address, port, threads, cache, start and stop.
class TfrmShare : public QDialog {
  Q_OBJECT

 public:
  TfrmShare(QWidget* parent, TRpcPanel& panel, TRpcPanelLinks links);

 private:
  void ShowState();
  void btnStartClick();
  void btnWithdrawClick();

  TRpcPanel& FPanel;
  TRpcPanelLinks FLinks;
  QComboBox* cmbShareHost;
  TIntSpinBox* edtSharePort;
  TIntSpinBox* edtShareThreads;
  QCheckBox* chkShareCache;
  QPushButton* btnShareStart;
  QPushButton* btnShareStop;
  QPushButton* btnShareWithdraw;
  QLabel* lblShareStatus;
};

// "Usa altri PC": the workers, each with its tick and its memory, added, removed, checked.
class TfrmWorkers : public QDialog {
  Q_OBJECT

 public:
  TfrmWorkers(QWidget* parent, TRpcPanel& panel, TRpcPanelLinks links);

 private:
  void Fill();
  void btnAddClick();
  void btnRemoveClick();
  void btnVerifyClick();
  void FinishVerify();

  TRpcPanel& FPanel;
  TRpcPanelLinks FLinks;
  QTableWidget* tblWorkers;
  QLineEdit* edtWorker;
  QPushButton* btnAddWorker;
  QPushButton* btnRemoveWorker;
  QPushButton* btnVerifyWorkers;
  QLabel* lblWorkersNote;
  bool FFilling = false;
};
