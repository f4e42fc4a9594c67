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
#include "ui/uModelPanel.h"
#include "ui/uProgressBar.h"
#include "ui/uQtBridge.h"
#include "ui/uWindowGeometry.h"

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

  root->addWidget(pnlBin = new TEnginePanel(this, this));

  pnlModel = new TModelPanel(this, this);
  root->addWidget(pnlModel, 3);

  root->addWidget(memLog = NewLog(this), 1);
  btnClose = NewButton(this, "btnClose", "Chiudi");
  AddRow(root, {nullptr, btnClose});
  // The lists and the log give way first; each keeps a few lines.
  memLog->setMinimumHeight(Px(96));

  connect(btnClose, &QPushButton::clicked, this, &TfrmDownload::btnCloseClick);
}

void TfrmDownload::FormCreate() { FGuard = NewAsyncGuard(); }

bool TfrmDownload::FormCloseQuery() {
  if (!pnlBin->Busy() && !pnlModel->Busy()) return true;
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

// ---- Models (the lower half) ----

void TfrmDownload::LoadHfSearchResults(const QString& query) {
  pnlModel->LoadHfSearchResults(query);
}

void TfrmDownload::LoadHfFiles() { pnlModel->LoadHfFiles(); }
