#include "ui/uDownload.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTime>
#include <functional>
#include <utility>

#include "core/uGuardedWork.h"
#include "core/uNumberFormat.h"
#include "remote/uEngineInstall.h"
#include "remote/uModelDownload.h"
#include "ui/uBackendChoice.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uListView.h"
#include "ui/uModelPanel.h"
#include "ui/uProgressBar.h"
#include "ui/uQtBridge.h"
#include "ui/uWindowGeometry.h"

namespace {

const char* const kReleaseRepository = "ggml-org/llama.cpp";

}  // namespace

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

  pnlBin = NewGroup(this, "pnlBin", " Binari llama.cpp (GitHub Releases) ");
  auto* bin = static_cast<QBoxLayout*>(pnlBin->layout());
  bin->addWidget(lblBackendRecommend = new TElidedLabel(pnlBin, "lblBackendRecommend"));
  cmbBackend = NewCombo(pnlBin, "cmbBackend");
  cmbBackend->setMinimumWidth(Px(300));
  btnFetchRelease = NewButton(pnlBin, "btnFetchRelease", "Cerca ultima release");
  AddRow(bin, {cmbBackend, btnFetchRelease, nullptr});
  bin->addWidget(lblAssetInfo = new TElidedLabel(pnlBin, "lblAssetInfo"));
  btnDownloadBin = NewButton(pnlBin, "btnDownloadBin", "Scarica e installa");
  btnDownloadBin->setEnabled(false);
  pbBinDownload = NewBar(pnlBin, "pbBinDownload");
  AddRow(bin, {btnDownloadBin, pbBinDownload}, pbBinDownload);
  root->addWidget(pnlBin);

  pnlModel = new TModelPanel(this);
  root->addWidget(pnlModel, 3);

  root->addWidget(memLog = NewLog(this), 1);
  btnClose = NewButton(this, "btnClose", "Chiudi");
  AddRow(root, {nullptr, btnClose});
  // The lists and the log give way first; each keeps a few lines.
  memLog->setMinimumHeight(Px(96));

  connect(btnFetchRelease, &QPushButton::clicked, this, &TfrmDownload::btnFetchReleaseClick);
  connect(btnDownloadBin, &QPushButton::clicked, this, &TfrmDownload::btnDownloadBinClick);
  connect(btnClose, &QPushButton::clicked, this, &TfrmDownload::btnCloseClick);
}

void TfrmDownload::FormCreate() {
  FGuard = NewAsyncGuard();
  FillBackendCombo(cmbBackend);
  if (FHardware) {
    cmbBackend->setCurrentIndex(BackendIndex(FHardware->RecommendedBackend()));
    lblBackendRecommend->setText("Backend consigliato per questo PC: " + cmbBackend->currentText());
  } else {
    // Opened before the main window's detection ended: the backend in use meanwhile.
    cmbBackend->setCurrentIndex(BackendIndex(FConfig ? FConfig->Backend : TLlamaBackend::lbCpu));
    lblBackendRecommend->setText("Backend consigliato per questo PC: rilevamento ancora in corso");
  }
  UpdateAssetInfo();
}

bool TfrmDownload::FormCloseQuery() {
  if (!FBinDownloading && !pnlModel->Busy()) return true;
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

void TfrmDownload::UpdateAssetInfo() {
  if (FSelectedAsset)
    lblAssetInfo->setText(
        QString("Trovato: %1 (%2 MB)")
            .arg(Q(FSelectedAsset->Name),
                 Q(FormatFixed(static_cast<double>(FSelectedAsset->SizeBytes) / 1048576.0, 1))));
  else
    lblAssetInfo->setText("Nessun asset selezionato. Premi \"Cerca ultima release\".");
  btnDownloadBin->setEnabled(FSelectedAsset && !FBinDownloading);
}

TLlamaBackend TfrmDownload::SelectedBackend() const {
  return BackendAt(cmbBackend->currentIndex());
}

// ---- Engine installation ----

void TfrmDownload::btnFetchReleaseClick() {
  btnFetchRelease->setEnabled(false);
  FSelectedAsset.reset();
  UpdateAssetInfo();
  Log(Q("Ricerca ultima build di llama.cpp con eseguibili " + AssetPlatformName() +
        " su GitHub..."));
  // The backend chosen now decides the asset, whatever the list shows when the answer comes.
  const TLlamaBackend backend = SelectedBackend();
  RunGuarded<TGithubRelease>(
      FGuard, [] { return FetchLatestRelease(kReleaseRepository); },
      std::bind_front(&TfrmDownload::ReleaseStep, this, backend));
}

void TfrmDownload::ReleaseStep(TLlamaBackend backend, const TWorkerOutcome& outcome,
                               TGithubRelease release) {
  if (outcome.Ok) {
    Log(QString("Trovata build \"%1\" con %2 asset.")
            .arg(Q(release.Tag), QString::number(release.Assets.size())));
    FAssets = std::move(release.Assets);
    const std::string pattern = AssetPatternFor(backend);
    FSelectedAsset = FindAssetByPattern(FAssets, pattern);
    if (FSelectedAsset)
      Log(Q("Asset compatibile trovato: " + FSelectedAsset->Name));
    else
      Log(Q("Nessun asset trovato per il pattern \"" + pattern +
            "\". Verifica manualmente su GitHub."));
  } else {
    Log(Q("Errore: " + outcome.ErrorMsg));
  }
  UpdateAssetInfo();
  btnFetchRelease->setEnabled(true);
}

void TfrmDownload::btnDownloadBinClick() {
  if (!FSelectedAsset || !FConfig) return;
  FBinDownloading = true;
  btnDownloadBin->setEnabled(false);
  pbBinDownload->setRange(0, 100);
  pbBinDownload->setValue(0);

  const TEngineInstall install{FAssets, *FSelectedAsset, SelectedBackend(), FConfig->BinFolder};
  RunGuarded<std::string>(
      FGuard,
      [install, callbacks = WorkCallbacks(pbBinDownload)] {
        return InstallEngine(install, callbacks);
      },
      std::bind_front(&TfrmDownload::InstallFinalStep, this, cmbBackend->currentText()));
}

void TfrmDownload::InstallFinalStep(const QString& backendLabel, const TWorkerOutcome& outcome,
                                    const std::string&) {
  FBinDownloading = false;
  btnDownloadBin->setEnabled(FSelectedAsset.has_value());
  ShowDownloadEnd(outcome, pbBinDownload,
                  "Download e installazione completati per il backend " + backendLabel + ".",
                  "Download annullato.", "Errore durante il download: ");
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
