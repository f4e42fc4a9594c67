#include "ui/uDownload.h"

#include <QBoxLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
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
  // The panels start work of their own as they are built: the guard comes first.
  FormCreate();
  BuildControls();
  // Where it was last closed, else centred on the screen (not over the owner as a dialog
  // would be), wide enough for every column of the file list when the screen allows.
  PlaceWindow(this, FConfig ? FConfig->DownloadWindowPlacement : std::nullopt,
              QSize(Px(1320), Px(1118)),
              owner ? owner->screen() : QGuiApplication::primaryScreen());
  pnlModel->FocusSearch();
  LoadHfSearchResults(QString());
}

// Work still running keeps the guard; from now on its results are dropped.
TfrmDownload::~TfrmDownload() { FGuard->Invalidate(); }

void TfrmDownload::BuildControls() {
  SetCharacterHeight(this, Px(18));
  setSizeGripEnabled(true);
  auto* root = new QVBoxLayout(this);

  root->addWidget(pnlBin = new TEnginePanel(this, this));

  // The lists take the height the engine section and the log leave.
  pnlModel = new TModelPanel(this, this);
  root->addWidget(pnlModel, 1);

  root->addWidget(memLog = NewLog(this));
  btnClose = NewButton(this, "btnClose", "C&hiudi");
  AddRow(root, {nullptr, btnClose});
  // The log shows its last few lines, three when the screen is short; it scrolls back.
  const int line = memLog->fontMetrics().lineSpacing();
  const int frame = 2 * memLog->frameWidth() + 2 * qRound(memLog->document()->documentMargin());
  memLog->setMinimumHeight(3 * line + frame);
  memLog->setMaximumHeight(5 * line + frame);

  connect(btnClose, &QPushButton::clicked, this, &TfrmDownload::btnCloseClick);
}

void TfrmDownload::FormCreate() { FGuard = NewAsyncGuard(); }

bool TfrmDownload::FormCloseQuery() {
  if (!pnlBin->Busy() && !pnlModel->Busy()) return true;
  QString question = "Un download è ancora in corso. Interromperlo e chiudere la finestra?";
  if (pnlModel->Busy())
    question += " La parte del modello già scaricata resta su disco: si potrà riprendere.";
  if (!AskYesNo(this, question)) return false;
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
