/*
 * The engine half of the download window: the user picks a backend, looks up the newest llama.cpp
 * release on GitHub with an archive for it, installs that archive and can swap back to the
 * previous build. Every step that reads the engine folder or the network runs on a worker through
 * RunGuarded on the context's guard, and its answer comes back to a member on the UI thread. A
 * lookup leaves FLookupBackend, FSelectedTag, FAssets and FSelectedAsset behind, and the
 * installation reads them, so a lookup must come first. The flags FLookingUp, FInstalling and
 * FRestoring mark the running step, and UpdateAssetInfo and UpdateRestoreButton recompute the
 * buttons from them after each step.
 */
#include "ui/uEnginePanel.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/uGuardedWork.h"
#include "core/uNumberFormat.h"
#include "platform/uFiles.h"
#include "platform/uPaths.h"
#include "remote/uEngineInstall.h"
#include "remote/uEngineRecord.h"
#include "remote/uEngineStore.h"
#include "remote/uReleaseLookup.h"
#include "server/uLlamaProcess.h"
#include "ui/uBackendChoice.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uDownloadContext.h"
#include "ui/uDownloadProgress.h"
#include "ui/uEngineDevicesView.h"
#include "ui/uProgressBar.h"
#include "ui/uQtBridge.h"

namespace {

// The only repository every release lookup asks.
const char* const kReleaseRepository = "ggml-org/llama.cpp";

// Asked only when the running server's executable is the very one about to be replaced.
const char* const kRunningServerQuestion =
    "Il server è in esecuzione con questo motore. Verrà usata la nuova versione al prossimo "
    "avvio. Continuare?";

// What is installed for `backend`, said before any lookup. Reads the engine folder:
// worker threads only.
std::string InstalledSummary(const std::string& binFolder, TLlamaBackend backend) {
  // An engine counts as installed when its server executable is in the current folder; the record
  // only adds the tag, so a build without one still counts, as of unknown version.
  const TEngineStore store(binFolder, backend);
  if (!FileExists(PathJoin(store.CurrentFolder(), kLlamaServerExe)))
    return "Motore non installato. Premi \"Cerca ultima release\" per trovarlo.";
  const std::optional<TEngineRecord> record = ReadEngineRecord(store.CurrentFolder());
  return (record ? "Motore installato: " + record->Tag + "."
                 : std::string("Motore installato (versione sconosciuta).")) +
         " \"Cerca ultima release\" cerca una versione più recente.";
}

// The installed build of `backend` beside the release on offer. Reads the engine
// folder: worker threads only.
std::string InstalledLine(const std::string& binFolder, TLlamaBackend backend,
                          const std::string& availableTag) {
  // The presence of the executable and the record go to UpdateLine separately, so a leftover
  // record without an engine is not taken for an installed build.
  const TEngineStore store(binFolder, backend);
  const bool installed = FileExists(PathJoin(store.CurrentFolder(), kLlamaServerExe));
  return UpdateLine(installed, ReadEngineRecord(store.CurrentFolder()), availableTag);
}

}  // namespace

// The backend is preselected before the change signal is connected, so that first choice does not
// run cmbBackendChange; the three calls at the end then fill what the change would have filled.
TEnginePanel::TEnginePanel(QWidget* parent, IDownloadContext* context)
    : QGroupBox(" Binari llama.cpp (GitHub Releases) ", parent), FContext(context) {
  setObjectName("pnlBin");
  BuildControls();
  FillBackendCombo(cmbBackend);
  if (const std::optional<THardwareInfo>& hardware = FContext->Hardware()) {
    ShowRuntimeStates(cmbBackend, hardware->Runtimes, hardware->RocmMajorWanted);
    // With a finished detection the list starts on the backend recommended for this PC, and the
    // runtime states are shown beside each entry.
    cmbBackend->setCurrentIndex(BackendIndex(hardware->RecommendedBackend()));
    lblBackendRecommend->setText("Backend consigliato per questo PC: " +
                                 BackendCaption(SelectedBackend()));
  } else {
    // Opened before the main window's detection ended: the backend in use meanwhile.
    const TAppConfig* config = FContext->Config();
    // Without a configuration the CPU backend is preselected.
    cmbBackend->setCurrentIndex(BackendIndex(config ? config->Backend : TLlamaBackend::lbCpu));
    lblBackendRecommend->setText("Backend consigliato per questo PC: rilevamento ancora in corso");
  }
  connect(cmbBackend, &QComboBox::currentIndexChanged, this, &TEnginePanel::cmbBackendChange);
  UpdateAssetInfo();
  UpdateRestoreButton();
  RefreshInstalled();
}

void TEnginePanel::BuildControls() {
  auto* bin = new QVBoxLayout(this);
  lblBackend = NewLabel(this, "lblBackend", "&Backend:");
  cmbBackend = NewCombo(this, "cmbBackend");
  cmbBackend->setMinimumWidth(Px(240));
  lblBackend->setBuddy(cmbBackend);
  btnFetchRelease = NewButton(this, "btnFetchRelease", "Cerca &ultima release");
  // Beside the list it speaks of: the line it had goes to the installation's progress.
  lblBackendRecommend = new TElidedLabel(this, "lblBackendRecommend");
  AddRow(bin, {lblBackend, cmbBackend, btnFetchRelease, lblBackendRecommend}, lblBackendRecommend);
  // What was found and how it stands beside the installed build share a row: the
  // section takes the height it needs, the lists below the rest.
  lblAssetInfo = new TElidedLabel(this, "lblAssetInfo");
  lblUpdateInfo = new TElidedLabel(this, "lblUpdateInfo");
  AddRow(bin, {lblAssetInfo, lblUpdateInfo}, lblAssetInfo);
  // Why no release can be installed, with what to do instead; shown only then.
  lblReleaseProblem = NewLabel(this, "lblReleaseProblem", QString());
  lblReleaseProblem->setWordWrap(true);
  lblReleaseProblem->setStyleSheet("color: #b00000;");
  lblReleaseProblem->hide();
  bin->addWidget(lblReleaseProblem);
  bin->addWidget(lblEngineDevices = new TEngineDevicesView(this, "lblEngineDevices"));
  btnDownloadBin = NewButton(this, "btnDownloadBin", "Scarica e &installa");
  btnDownloadBin->setEnabled(false);
  // Cancel kind: a stopped installation throws away what has come instead of keeping it.
  FProgress = new TDownloadProgress(this, "pbBinDownload", "lblBinProgress", "btnBinCancel",
                                    TStopKind::Cancel);
  btnRestorePrevious = NewButton(this, "btnRestorePrevious", "Ripris&tina precedente");
  QBoxLayout* row = AddRow(bin, {btnDownloadBin, FProgress, btnRestorePrevious}, FProgress);
  row->setAlignment(btnDownloadBin, Qt::AlignTop);
  row->setAlignment(btnRestorePrevious, Qt::AlignTop);

  connect(btnFetchRelease, &QPushButton::clicked, this, &TEnginePanel::btnFetchReleaseClick);
  connect(btnDownloadBin, &QPushButton::clicked, this, &TEnginePanel::btnDownloadBinClick);
  connect(btnRestorePrevious, &QPushButton::clicked, this, &TEnginePanel::btnRestorePreviousClick);
}

// One line for three states, in this precedence: the archive found, then a lookup in progress,
// then what is installed; for example 52428800 bytes show as "50.0 MB" after the division by
// 1048576.
void TEnginePanel::UpdateAssetInfo() {
  if (FSelectedAsset)
    lblAssetInfo->setText(
        QString("Trovato: %1 (%2 MB)")
            .arg(Q(FSelectedAsset->Name),
                 Q(FormatFixed(static_cast<double>(FSelectedAsset->SizeBytes) / 1048576.0, 1))));
  else if (FLookingUp)
    lblAssetInfo->setText("Ricerca dell'ultima release in corso...");
  else
    lblAssetInfo->setText(FInstalledText);
  // Installing needs an archive found and no other step running.
  btnDownloadBin->setEnabled(FSelectedAsset && !Busy());
}

// Two separate readings for the chosen backend: the devices line (only with a configuration) and,
// on a worker, the installed summary; an empty bin folder gives an empty summary.
void TEnginePanel::RefreshInstalled() {
  const TAppConfig* config = FContext->Config();
  const TLlamaBackend backend = SelectedBackend();
  if (config)
    lblEngineDevices->Show(
        backend,
        PathJoin(TEngineStore(config->BinFolder, backend).CurrentFolder(), kLlamaServerExe),
        FContext->Hardware());
  RunGuarded<std::string>(
      FContext->Guard(),
      [binFolder = config ? config->BinFolder : std::string(), backend] {
        return binFolder.empty() ? std::string() : InstalledSummary(binFolder, backend);
      },
      [this, backend](const TWorkerOutcome& outcome, std::string text) {
        // A reading for a backend no longer chosen says nothing of the one that is.
        if (backend != SelectedBackend()) return;
        // A failed reading leaves the line empty rather than stale.
        FInstalledText = outcome.Ok ? Q(text) : QString();
        UpdateAssetInfo();
      });
}

TLlamaBackend TEnginePanel::SelectedBackend() const {
  return BackendAt(cmbBackend->currentIndex());
}

void TEnginePanel::cmbBackendChange() {
  // An archive found for one backend is no engine for another: a new lookup is needed.
  if (FSelectedAsset && SelectedBackend() != FLookupBackend) {
    FSelectedAsset.reset();
    FSelectedTag.clear();
    lblUpdateInfo->clear();
  }
  // What was read for the former backend is not this one's.
  FInstalledText.clear();
  UpdateAssetInfo();
  UpdateRestoreButton();
  RefreshInstalled();
}

// Enabled only with a configuration, no step running and a previous build stored for the chosen
// backend.
void TEnginePanel::UpdateRestoreButton() {
  const TAppConfig* config = FContext->Config();
  // One folder's existence: cheap enough for the UI thread.
  btnRestorePrevious->setEnabled(config && !Busy() &&
                                 TEngineStore(config->BinFolder, SelectedBackend()).HasPrevious());
}

// True without asking when no server runs, there is no configuration, or the running executable is
// another one; lexically_normal makes paths such as "bin/./x" and "bin/x" compare equal without
// touching the disk.
bool TEnginePanel::MayReplaceEngine(TLlamaBackend backend) {
  const TAppConfig* config = FContext->Config();
  const std::string running = FRunningServer ? FRunningServer() : std::string();
  if (running.empty() || !config) return true;
  const std::filesystem::path engine =
      std::filesystem::path(TEngineStore(config->BinFolder, backend).CurrentFolder()) /
      kLlamaServerExe;
  if (std::filesystem::path(running).lexically_normal() != engine.lexically_normal()) return true;
  // Linux keeps the running server's files open across the renames: it goes on as it is.
  return AskYesNo(this, kRunningServerQuestion);
}

// ---- Release lookup ----

void TEnginePanel::btnFetchReleaseClick() {
  // Re-enabled only in ReleaseStep, so one lookup runs at a time.
  btnFetchRelease->setEnabled(false);
  FLookingUp = true;
  // Dropping the old archive makes UpdateAssetInfo show the lookup in progress and disables the
  // download button.
  FSelectedAsset.reset();
  FSelectedTag.clear();
  lblReleaseProblem->hide();
  lblUpdateInfo->clear();
  UpdateAssetInfo();
  FContext->Log(Q("Ricerca ultima build di llama.cpp con eseguibili " + AssetPlatformName() +
                  " su GitHub..."));
  // The backend chosen now decides the release, whatever the list shows when the answer
  // comes.
  const TLlamaBackend backend = SelectedBackend();
  const TAppConfig* config = FContext->Config();
  // The guard is copied into the worker too, so its cancel test can end the wait for GitHub.
  const TAsyncGuardPtr guard = FContext->Guard();
  RunGuarded<TLookup>(
      guard,
      [backend, binFolder = config ? config->BinFolder : std::string(), guard] {
        // Closing the window ends a lookup that still waits for GitHub.
        TLookup lookup{FindReleaseForBackend(kReleaseRepository, backend, CurrentAssetPlatform(),
                                             {}, [guard] { return guard->IsCancelled(); }),
                       {}};
        // The comparison with the installed build is read on the worker as well, and only when a
        // release was found and the bin folder is known.
        if (lookup.Choice.Release && !binFolder.empty())
          lookup.UpdateLine = InstalledLine(binFolder, backend, lookup.Choice.Release->Tag);
        return lookup;
      },
      std::bind_front(&TEnginePanel::ReleaseStep, this, backend));
}

// Runs on the UI thread with the backend bound at the click, which may differ from the one the
// list shows now.
void TEnginePanel::ReleaseStep(TLlamaBackend backend, const TWorkerOutcome& outcome,
                               TLookup lookup) {
  FLookingUp = false;
  if (outcome.Ok) {
    TReleaseChoice& choice = lookup.Choice;
    for (const std::string& line : choice.LogLines) FContext->Log(Q(line));
    if (choice.Release) {
      // Records which backend the archives belong to; cmbBackendChange, the installation's end and
      // the restore compare against it.
      FLookupBackend = backend;
      FSelectedTag = choice.Release->Tag;
      FAssets = std::move(choice.Release->Assets);
      FSelectedAsset = choice.Asset;
      lblUpdateInfo->setText(Q(lookup.UpdateLine));
      if (!lookup.UpdateLine.empty()) FContext->Log(Q(lookup.UpdateLine));
      // The archive's name tells which runtime the build needs: said before it is installed.
      if (const auto& hardware = FContext->Hardware()) {
        // The runtime major comes from the archive's name, so a missing runtime is named before
        // anything is downloaded.
        const std::string missing = MissingRuntimeText(
            backend, hardware->Runtimes, RuntimeMajorOf(FSelectedAsset->Name, backend));
        if (!missing.empty()) {
          FContext->Log(Q(missing));
          lblReleaseProblem->setText(Q(missing));
          lblReleaseProblem->show();
        }
      }
    } else {
      // No release to install: the reason, with the suggestion on a second line when there is one.
      QString problem = Q(choice.Message);
      if (!choice.Suggestion.empty()) problem += "\n" + Q(choice.Suggestion);
      lblReleaseProblem->setText(problem);
      lblReleaseProblem->show();
    }
  } else {
    // Where the user looks after the press, not only in the log.
    const QString failed = Q("Ricerca della release non riuscita: " + outcome.ErrorMsg);
    FContext->Log(failed);
    lblReleaseProblem->setText(failed);
    lblReleaseProblem->show();
  }
  // The lookup flag is already cleared, so the info line now shows the archive or the installed
  // summary.
  UpdateAssetInfo();
  btnFetchRelease->setEnabled(true);
}

// ---- Installation ----

void TEnginePanel::btnDownloadBinClick() {
  const TAppConfig* config = FContext->Config();
  // Without an archive from a lookup or a configuration the press does nothing.
  if (!FSelectedAsset || !config) return;
  const TLlamaBackend backend = SelectedBackend();
  // Asked before any state changes, so a refusal leaves the panel as it was.
  if (!MayReplaceEngine(backend)) return;
  FInstalling = true;
  btnDownloadBin->setEnabled(false);
  btnRestorePrevious->setEnabled(false);
  // The window's callbacks for this bar, wrapped by the progress widget with its text line and its
  // Annulla button.
  const TWorkCallbacks callbacks =
      FProgress->Start(FContext->Guard(), FContext->WorkCallbacks(FProgress->Bar()));

  // The whole asset list of the release goes with the chosen archive; the worker gets its own copy
  // of the install together with the callbacks.
  TEngineInstall install{FAssets, *FSelectedAsset, backend, config->BinFolder};
  install.Tag = FSelectedTag;
  RunGuarded<std::string>(
      FContext->Guard(), [install, callbacks] { return InstallEngine(install, callbacks); },
      std::bind_front(&TEnginePanel::InstallFinalStep, this, backend, BackendCaption(backend)));
}

// The string the installation returns is not used here.
void TEnginePanel::InstallFinalStep(TLlamaBackend backend, const QString& backendLabel,
                                    const TWorkerOutcome& outcome, const std::string&) {
  FInstalling = false;
  FProgress->Finish(outcome.Ok);
  // Download stays available while an archive from the lookup is still selected, so the same build
  // can be installed again.
  btnDownloadBin->setEnabled(FSelectedAsset.has_value());
  UpdateRestoreButton();
  if (outcome.Ok) RefreshInstalled();
  // Only when the installed backend is the one looked up and the tag is known: a record bearing
  // just that tag stands for the new build, so the line compares the offered tag with itself.
  if (outcome.Ok && backend == FLookupBackend && !FSelectedTag.empty()) {
    // The build just installed is the one on offer.
    TEngineRecord installed;
    installed.Tag = FSelectedTag;
    lblUpdateInfo->setText(Q(UpdateLine(true, installed, FSelectedTag)));
  }
  // The window shows the end on the bar, in the log and in a message, with these three texts for
  // done, cancelled and failed.
  FContext->ShowDownloadEnd(
      outcome, FProgress->Bar(),
      "Download e installazione completati per il backend " + backendLabel + ".",
      "Download annullato.", "Errore durante il download: ");
}

// ---- Rollback ----

void TEnginePanel::btnRestorePreviousClick() {
  // Refused without a configuration or while another step runs.
  const TAppConfig* config = FContext->Config();
  if (!config || Busy()) return;
  const TLlamaBackend backend = SelectedBackend();
  const QString label = BackendCaption(backend);
  // Which builds change places, by their records (two small files).
  const TEngineStore store(config->BinFolder, backend);
  const auto buildName = [](const std::optional<TEngineRecord>& record) {
    return record ? Q(record->Tag) : QString("di versione sconosciuta");
  };
  // Both records are read on the UI thread to name the builds in the question; a missing record
  // reads "di versione sconosciuta".
  const QString previous = buildName(ReadEngineRecord(store.PreviousFolder()));
  const QString current = buildName(ReadEngineRecord(store.CurrentFolder()));
  if (!AskYesNo(this, "Ripristinare la build precedente " + previous + " del motore " + label +
                          "? La build attuale " + current + " diventerà la versione precedente."))
    return;
  // The question about a running server comes only after the user has agreed to the swap.
  if (!MayReplaceEngine(backend)) return;
  FRestoring = true;
  btnRestorePrevious->setEnabled(false);
  btnDownloadBin->setEnabled(false);
  FContext->Log("Ripristino della versione precedente del motore " + label + "...");
  // The line beside the release looked up, when it was for this backend.
  const std::string tag = FLookupBackend == backend ? FSelectedTag : std::string();
  // The swap and the rereading of the update line both run on the worker, in that order, so the
  // line describes the build now current.
  RunGuarded<std::string>(
      FContext->Guard(),
      [binFolder = config->BinFolder, backend, tag] {
        TEngineStore(binFolder, backend).RestorePrevious();
        return tag.empty() ? std::string() : InstalledLine(binFolder, backend, tag);
      },
      [this, label, previous](const TWorkerOutcome& outcome, std::string line) {
        // The flag is cleared before the buttons and lines are recomputed, so they see the panel
        // idle again.
        FRestoring = false;
        UpdateAssetInfo();
        UpdateRestoreButton();
        // Rereads the summary and the devices line, which now belong to the restored build,
        // whether or not the swap succeeded.
        RefreshInstalled();
        if (!outcome.Ok) {
          FContext->Log("Ripristino non riuscito: " + Q(outcome.ErrorMsg));
          ShowError(this, "Ripristino non riuscito: " + Q(outcome.ErrorMsg));
          return;
        }
        // The update line is replaced only when the lookup was for this backend; otherwise it
        // keeps what it showed.
        if (!line.empty()) lblUpdateInfo->setText(Q(line));
        const QString done = "Ripristinata la build " + previous + " del motore " + label + ".";
        FContext->Log(done);
        ShowMessage(this, done);
      });
}
