#include "ui/uMain.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/uByteSize.h"
#include "core/uGuardedWork.h"
#include "core/uNumberFormat.h"
#include "core/uNumberInput.h"
#include "core/uServerLogFile.h"
#include "discovery/uModelFit.h"
#include "discovery/uModelScanner.h"
#include "platform/uErrors.h"
#include "platform/uPaths.h"
#include "platform/uPortCheck.h"
#include "remote/uEngineRecord.h"
#include "remote/uEngineVersion.h"
#include "remote/uReleaseChoice.h"
#include "server/uHealthProbe.h"
#include "server/uLlamaProcess.h"
#include "server/uServerDiagnosis.h"
#include "ui/uAutoSpinBox.h"
#include "ui/uBackendChoice.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uDownload.h"
#include "ui/uIntSpinBox.h"
#include "ui/uQtBridge.h"
#include "ui/uWindowGeometry.h"

namespace {

// Lines the log view keeps, and how long server lines are gathered before they are shown.
constexpr int kLogLineCap = 100000;
constexpr int kLogFlushDelay = 30;  // ms
// A flood outruns the view: each turn shows lines for about this long, in pieces, and the
// rest follows after input and painting had their turn.
constexpr auto kLogFlushBudget = std::chrono::milliseconds(8);
constexpr qsizetype kLogFlushPiece = 256;

QSpinBox* NewSpin(QWidget* parent, const char* name, int min, int max, int value) {
  auto* spin = new TIntSpinBox(parent);
  spin->setObjectName(name);
  spin->setRange(min, max);
  spin->setValue(value);
  spin->setMinimumWidth(100);
  return spin;
}

// A spin box whose value below `lowest` is "Auto" (stored as -1).
QSpinBox* NewAutoSpin(QWidget* parent, const char* name, int lowest, int highest, int step,
                      int value) {
  auto* spin = new TAutoSpinBox(parent, lowest, highest, step);
  spin->setObjectName(name);
  spin->setValue(value);
  spin->setMinimumWidth(100);
  return spin;
}

// The whole number in the box's text, not clamped; the minimum when it is not one.
int32_t SpinValue(const QSpinBox* spin) {
  return TryParseInt32(S(spin->cleanText())).value_or(spin->minimum());
}

// The file name part of a stored path: after the last '\', '/' or ':'.
std::string StoredFileName(const std::string& path) {
  auto pos = path.find_last_of("\\/:");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Widest a model row is drawn in the combo: longer names are shortened in the middle (the
// facts at the end stay readable) instead of widening the window; the tooltip has it all.
constexpr int kModelRowWidth = 560;
// The context maximum when the model does not state its own.
constexpr int kDefaultContextMax = 131072;

const char* FitColour(TFitKind kind) {
  switch (kind) {
    case TFitKind::InVram: return "#1b7f1b";
    case TFitKind::Partial: return "#b36b00";
    case TFitKind::CpuOnly: return "#1f5fa8";
    case TFitKind::TooBig: break;
  }
  return "#c62828";
}

int64_t MiB(int64_t mb) { return mb * 1024 * 1024; }

// The GPU memory llama.cpp can use: nvidia-smi's figure, else the largest adapter's.
int64_t DetectedVramMB(const THardwareInfo& info) {
  if (info.HasNvidiaGpu) return info.NvidiaVRamMB;
  int64_t largest = 0;
  for (const TGpuInfo& gpu : info.Gpus) largest = std::max(largest, gpu.VRamMB);
  return largest;
}

// A host that needs no name lookup: an address typed as numbers, loopback by name, or a
// Unix socket path. Its port check is a quick bind, done at once.
bool IsLiteralHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".sock")) return true;
  if (host.empty()) return false;
  const bool v6 = host.find(':') != std::string::npos;
  for (const char c : host) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(digit || c == '.' || (v6 && (hex || c == ':' || c == '[' || c == ']')))) return false;
  }
  return true;
}

}  // namespace

// The port check before a start, and the port to offer when it is taken.
struct TStartPortProbe {
  TPortCheck Check;
  std::optional<int32_t> NextFree;
};

namespace {

TStartPortProbe ProbePort(const std::string& host, int32_t port) {
  TStartPortProbe probe{CheckPort(host, port), std::nullopt};
  if (probe.Check.Status == TPortStatus::Taken && port < 65535)
    probe.NextFree = NextFreePort(host, port + 1);
  return probe;
}

}  // namespace

TfrmMain::TfrmMain(const std::string& programFolder, const THardwareDetectOptions& hardware,
                   QWidget* parent)
    : TfrmMain(PortableFolders(programFolder.empty() ? ::AppDir() : programFolder), hardware,
               parent) {}

TfrmMain::TfrmMain(const TDataFolders& folders, const THardwareDetectOptions& hardware,
                   QWidget* parent)
    : QWidget(parent), FHardwareOptions(hardware) {
  setObjectName("frmMain");
  setWindowTitle(kAppTitle);
  BuildControls();
  FConfig = std::make_unique<TAppConfig>(folders);
  // The user sees where things go when they are not beside the program.
  if (!folders.Portable) pnlModel->setTitle(" Modello (cartelle dell'utente) ");
  FormCreate();
}

TfrmMain::~TfrmMain() { FormDestroy(); }

void TfrmMain::closeEvent(QCloseEvent* event) {
  FormDestroy();
  event->accept();
}

void TfrmMain::BuildControls() {
  auto* root = new QVBoxLayout(this);

  pnlModel = NewGroup(this, "pnlModel", " Modello ");
  auto* model = static_cast<QBoxLayout*>(pnlModel->layout());
  cmbModel = NewCombo(pnlModel, "cmbModel");
  cmbModel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  cmbModel->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  cmbModel->setMinimumContentsLength(30);
  btnChangeModelFolder = NewButton(pnlModel, "btnChangeModelFolder", "Cambia cartella...");
  btnRefreshModels = NewButton(pnlModel, "btnRefreshModels", "Aggiorna elenco");
  AddRow(model, {cmbModel, btnChangeModelFolder, btnRefreshModels}, cmbModel);
  lblModelFit = NewLabel(pnlModel, "lblModelFit", "");
  btnDeleteModel = NewButton(pnlModel, "btnDeleteModel", "Elimina");
  btnOpenModelsFolder = NewButton(pnlModel, "btnOpenModelsFolder", "Apri cartella");
  AddRow(model, {lblModelFit, btnDeleteModel, btnOpenModelsFolder}, lblModelFit);
  model->addWidget(lblModelsFolder = new TElidedLabel(pnlModel, "lblModelsFolder", "Cartella: "));
  root->addWidget(pnlModel);

  pnlHardware = NewGroup(this, "pnlHardware", " Hardware rilevato ");
  auto* hardware = static_cast<QBoxLayout*>(pnlHardware->layout());
  lblCpu = new TElidedLabel(pnlHardware, "lblCpu", "CPU: ...", Qt::ElideRight);
  lblRam = new TElidedLabel(pnlHardware, "lblRam", "RAM: ...", Qt::ElideRight);
  lblGpu = new TElidedLabel(pnlHardware, "lblGpu", "GPU: ...", Qt::ElideRight);
  lblVulkan = new TElidedLabel(pnlHardware, "lblVulkan", "Vulkan: ...", Qt::ElideRight);
  // Two columns: the machine is read at a glance and the window stays low.
  for (auto [left, right] : {std::pair{lblCpu, lblRam}, {lblGpu, lblVulkan}}) {
    QHBoxLayout* row = AddRow(hardware, {left, right});
    row->setStretch(0, 1);
    row->setStretch(1, 1);
  }
  lblBackendChoice = NewLabel(pnlHardware, "lblBackendChoice", "Backend da usare:");
  cmbBackendMain = NewCombo(pnlHardware, "cmbBackendMain");
  cmbBackendMain->setMinimumWidth(180);
  lblBackendRecommend = new TElidedLabel(pnlHardware, "lblBackendRecommend", "", Qt::ElideRight);
  AddRow(hardware, {lblBackendChoice, cmbBackendMain, lblBackendRecommend}, lblBackendRecommend);
  hardware->addWidget(lblBackendStatus =
                          new TElidedLabel(pnlHardware, "lblBackendStatus", "Backend: ..."));
  root->addWidget(pnlHardware);

  pnlParams = NewGroup(this, "pnlParams", " Parametri ");
  lblContextSize = NewLabel(pnlParams, "lblContextSize", "Context Size");
  seContextSize = NewAutoSpin(pnlParams, "seContextSize", 256, 131072, 512, 4096);
  lblThreads = NewLabel(pnlParams, "lblThreads", "Threads");
  seThreads = NewSpin(pnlParams, "seThreads", 1, 128, 4);
  lblGpuLayers = NewLabel(pnlParams, "lblGpuLayers", "GPU Layers");
  seGpuLayers = NewAutoSpin(pnlParams, "seGpuLayers", 0, 200, 1, 0);
  lblBatchSize = NewLabel(pnlParams, "lblBatchSize", "Batch Size");
  seBatchSize = NewSpin(pnlParams, "seBatchSize", 1, 8192, 512);
  lblTemperature = NewLabel(pnlParams, "lblTemperature", "Temperature");
  edtTemperature = new QLineEdit("0.8", pnlParams);
  edtTemperature->setObjectName("edtTemperature");
  lblTopK = NewLabel(pnlParams, "lblTopK", "Top-K");
  seTopK = NewSpin(pnlParams, "seTopK", 0, 1000, 40);
  lblTopP = NewLabel(pnlParams, "lblTopP", "Top-P");
  edtTopP = new QLineEdit("0.95", pnlParams);
  edtTopP->setObjectName("edtTopP");
  lblHost = NewLabel(pnlParams, "lblHost", "Host");
  edtHost = new QLineEdit("127.0.0.1", pnlParams);
  edtHost->setObjectName("edtHost");
  lblPort = NewLabel(pnlParams, "lblPort", "Porta");
  sePort = NewSpin(pnlParams, "sePort", 1, 65535, 8080);
  {
    // Three label + field pairs a row, in the order the server reads them; the window
    // stays low enough for a small screen.
    auto* grid = new QGridLayout;
    static_cast<QBoxLayout*>(pnlParams->layout())->addLayout(grid);
    const std::pair<QWidget*, QWidget*> pairs[] = {{lblContextSize, seContextSize},
                                                   {lblThreads, seThreads},
                                                   {lblGpuLayers, seGpuLayers},
                                                   {lblBatchSize, seBatchSize},
                                                   {lblTemperature, edtTemperature},
                                                   {lblTopK, seTopK},
                                                   {lblTopP, edtTopP},
                                                   {lblHost, edtHost},
                                                   {lblPort, sePort}};
    for (int i = 0; i < static_cast<int>(std::size(pairs)); ++i) {
      grid->addWidget(pairs[i].first, i / 3, 3 * (i % 3));
      grid->addWidget(pairs[i].second, i / 3, 3 * (i % 3) + 1);
    }
    grid->setColumnMinimumWidth(2, 16);
    grid->setColumnMinimumWidth(5, 16);
    grid->setColumnStretch(8, 1);
  }
  root->addWidget(pnlParams);

  btnStart = NewButton(this, "btnStart", "Avvia Server");
  btnStop = NewButton(this, "btnStop", "Ferma Server");
  btnOpenBrowser = NewButton(this, "btnOpenBrowser", "Apri nel Browser");
  btnDownloadModules = NewButton(this, "btnDownloadModules", "Scarica Moduli...");
  AddRow(root, {btnStart, btnStop, btnOpenBrowser, btnDownloadModules});

  btnOpenLogFolder = NewButton(this, "btnOpenLogFolder", "Apri cartella log");
  lblStatus = new TElidedLabel(this, "lblStatus", "Arrestato", Qt::ElideRight);
  // The address of a ready server can be selected and copied.
  lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  AddRow(root, {lblStatus, btnOpenLogFolder}, lblStatus);

  memLog = NewLog(this);
  // Server output reads best in columns, and unwrapped lines are far cheaper to lay out.
  memLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  memLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  // A flooding server costs bounded memory; its whole output is in the log file.
  memLog->setMaximumBlockCount(kLogLineCap);
  // The log gives way first when the screen is small; it keeps a few lines.
  memLog->setMinimumHeight(80);
  tmrLogFlush = new QTimer(this);
  tmrLogFlush->setSingleShot(true);
  tmrLogFlush->setInterval(kLogFlushDelay);
  connect(tmrLogFlush, &QTimer::timeout, this, &TfrmMain::FlushLog);
  root->addWidget(memLog, 1);

  tmrHealth = new QTimer(this);
  tmrHealth->setObjectName("tmrHealth");
  tmrHealth->setInterval(1000);

  QWidget* order[] = {cmbModel,
                      btnChangeModelFolder,
                      btnRefreshModels,
                      btnDeleteModel,
                      btnOpenModelsFolder,
                      cmbBackendMain,
                      seContextSize,
                      seThreads,
                      seGpuLayers,
                      seBatchSize,
                      edtTemperature,
                      seTopK,
                      edtTopP,
                      edtHost,
                      sePort,
                      btnStart,
                      btnStop,
                      btnOpenBrowser,
                      btnDownloadModules,
                      memLog};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  connect(btnChangeModelFolder, &QPushButton::clicked, this, &TfrmMain::btnChangeModelFolderClick);
  connect(btnRefreshModels, &QPushButton::clicked, this, &TfrmMain::btnRefreshModelsClick);
  connect(btnStart, &QPushButton::clicked, this, &TfrmMain::btnStartClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmMain::btnStopClick);
  connect(btnOpenBrowser, &QPushButton::clicked, this, &TfrmMain::btnOpenBrowserClick);
  connect(btnDownloadModules, &QPushButton::clicked, this, &TfrmMain::btnDownloadModulesClick);
  connect(tmrHealth, &QTimer::timeout, this, &TfrmMain::tmrHealthTimer);
  connect(cmbModel, &QComboBox::currentIndexChanged, this, &TfrmMain::cmbModelChange);
  connect(seContextSize, &QSpinBox::valueChanged, this, &TfrmMain::UpdateModelFit);
  connect(btnDeleteModel, &QPushButton::clicked, this, &TfrmMain::btnDeleteModelClick);
  connect(btnOpenModelsFolder, &QPushButton::clicked, this, &TfrmMain::btnOpenModelsFolderClick);
  connect(btnOpenLogFolder, &QPushButton::clicked, this, &TfrmMain::btnOpenLogFolderClick);
}

void TfrmMain::FormCreate() {
  FGuard = NewAsyncGuard();
  try {
    const std::vector<std::string> problems = FConfig->Load();
    // The good keys are loaded; each bad one kept its default.
    std::string text;
    for (const auto& problem : problems) text += (text.empty() ? "" : "\n") + problem;
    if (!text.empty()) ShowError(this, Q(text));
  } catch (const std::exception& e) {
    // The window still comes up, working with the defaults.
    ShowError(this, Q(e.what()));
  }
  // Where it was last closed, else centred on the screen it opens on.
  PlaceWindow(this, FConfig->MainWindowPlacement, QSize(700, 716), screen());
  FLogFile = std::make_unique<TServerLogFile>(LogFolder());
  FLlamaProcess = std::make_unique<TLlamaProcess>();
  FLlamaProcess->SetOnLog(
      [this](TLlamaProcess&, const std::string& line) { HandleServerLog(line); });
  FLlamaProcess->SetOnStateChange(
      [this](TLlamaProcess&, bool running) { HandleServerStateChange(running); });

  FillBackendCombo(cmbBackendMain);
  cmbBackendMain->setCurrentIndex(BackendIndex(FConfig->Backend));
  // Connected after the first selection, which is not a user's change.
  connect(cmbBackendMain, &QComboBox::currentIndexChanged, this, &TfrmMain::cmbBackendMainChange);

  StartHardwareDetection();
  UpdateBackendStatus();
  RefreshModelList();
  LoadSettingsToControls();
  btnStop->setEnabled(false);
  btnOpenBrowser->setEnabled(false);
  ShowServerState();
}

void TfrmMain::FormDestroy() {
  if (FDestroyed) return;
  FDestroyed = true;
  tmrHealth->stop();
  FGuard->Invalidate();
  if (FLlamaProcess && FLlamaProcess->IsRunning()) FLlamaProcess->Stop();
  FPendingExplanation.clear();  // closing: no message box any more
  FlushLog();
  if (FLogFile) FLogFile->EndRun();
  SaveControlsToSettings();
  if (isVisible()) FConfig->MainWindowPlacement = CurrentPlacement(this);
  try {
    FConfig->Save();
  } catch (const std::exception& e) {
    ShowError(this, Q(e.what()));
  }
  FLlamaProcess.reset();
}

void TfrmMain::StartHardwareDetection() {
  for (auto [label, prefix] :
       {std::pair{lblCpu, "CPU: "}, {lblGpu, "GPU: "}, {lblVulkan, "Vulkan: "}, {lblRam, "RAM: "}})
    label->setText(QString(prefix) + "Rilevamento in corso...");
  // nvidia-smi can take seconds: the window answers meanwhile.
  RunGuarded<THardwareInfo>(
      FGuard, [options = FHardwareOptions] { return DetectHardware(options); },
      [this](const TWorkerOutcome& outcome, const THardwareInfo& info) {
        if (outcome.Ok)
          ShowHardwareInfo(info);
        else  // detection itself never fails; no thread could be had
          HandleServerLog("Rilevamento dell'hardware non riuscito: " + outcome.ErrorMsg);
      });
}

void TfrmMain::ShowHardwareInfo(const THardwareInfo& info) {
  FHardware = info;
  lblCpu->setText(QString("CPU: %1 thread disponibili").arg(info.CpuThreads));
  // More threads than twice the processor's only slow the server down.
  if (info.CpuThreads > 0) seThreads->setMaximum(2 * static_cast<int>(info.CpuThreads));
  if (info.HasNvidiaGpu)
    lblGpu->setText(QString("GPU: %1 (%2 VRAM)")
                        .arg(Q(info.NvidiaGpuName), Q(FormatSizeMB(info.NvidiaVRamMB))));
  else if (!info.Gpus.empty())
    lblGpu->setText("GPU: " + Q(info.Gpus.front().Name));
  else
    lblGpu->setText("GPU: nessuna rilevata");
  lblVulkan->setText(info.HasVulkan ? "Vulkan: disponibile" : "Vulkan: non disponibile");
  lblBackendRecommend->setText(Q("Consigliato: " + BackendDisplayName(info.RecommendedBackend()) +
                                 " (" + RecommendationReason(info) + ")"));
  if (info.RamTotalMB > 0)
    lblRam->setText(
        QString("RAM: %1 totali, %2 disponibili")
            .arg(Q(FormatSizeMB(info.RamTotalMB)), Q(FormatSizeMB(info.RamAvailableMB))));
  else
    lblRam->setText("RAM: non rilevata");
  UpdateModelFit();
}

std::string TfrmMain::ServerExePath() const {
  return PathJoin(FConfig->BackendFolder(), kLlamaServerExe);
}

void TfrmMain::UpdateBackendStatus() {
  FConfig->Backend = BackendAt(cmbBackendMain->currentIndex());
  const QString name = cmbBackendMain->currentText();
  if (!FileExists(ServerExePath())) {
    lblBackendStatus->setText("Backend \"" + name + "\" NON installato. Usa \"Scarica Moduli...\"");
    return;
  }
  const QString installed =
      "Backend \"" + name + "\" installato in: " + Q(FConfig->BackendFolder());
  lblBackendStatus->setText(installed);
  // Which build it is: the engine record, else what --version says (up to 10 s, asked once
  // per executable).
  struct TBuild {
    std::string Text;
    std::optional<TEngineVersion> Version;
    bool Asked = false;  // --version ran now
  };
  std::error_code error;
  const auto size = std::filesystem::file_size(ServerExePath(), error);
  const auto changed = std::filesystem::last_write_time(ServerExePath(), error);
  const std::string key = ServerExePath() + "|" + std::to_string(size) + "|" +
                          std::to_string(changed.time_since_epoch().count());
  const auto known = FEngineVersions.find(key);
  std::optional<std::optional<TEngineVersion>> cached;
  if (known != FEngineVersions.end()) cached = known->second;
  RunGuarded<TBuild>(
      FGuard,
      [label = S(name), folder = FConfig->BackendFolder(), exe = ServerExePath(), cached] {
        TBuild build;
        const auto record = ReadEngineRecord(folder);
        if (!record) {
          if (cached) {
            build.Version = *cached;
          } else {
            build.Asked = true;
            try {
              build.Version = CheckEngineVersion(exe);
            } catch (const EAppError&) {
              // Shown as an unknown version.
            }
          }
        }
        build.Text = InstalledBackendText(label, folder, record, build.Version);
        return build;
      },
      [this, installed, key](const TWorkerOutcome& outcome, const TBuild& build) {
        if (!outcome.Ok) return;
        if (build.Asked) FEngineVersions[key] = build.Version;
        // Only when the label still speaks of the same engine.
        if (lblBackendStatus->text() == installed) lblBackendStatus->setText(Q(build.Text));
      });
}

void TfrmMain::RefreshModelList() {
  std::string wanted;
  if (const TLibraryEntry* model = SelectedModel())
    wanted = model->ModelPath;
  else if (!HasInvalidPathChars(FConfig->LastModelPath))
    wanted = FConfig->LastModelPath;

  lblModelsFolder->setText("Cartella: " + Q(FConfig->ModelsFolder));
  // Names and sizes at once (headers read before stay); the facts follow from the worker.
  ShowModelLibrary(QuickModelLibrary(FConfig->ModelsFolder, *FHeaderCache), wanted);
  StartModelLibraryLoad();
}

void TfrmMain::LoadSettingsToControls() {
  seContextSize->setValue(FConfig->ContextSize);
  seThreads->setValue(FConfig->Threads);
  seGpuLayers->setValue(FConfig->GpuLayers);
  seBatchSize->setValue(FConfig->BatchSize);
  edtTemperature->setText(Q(FormatGeneral(FConfig->Temperature)));
  seTopK->setValue(FConfig->TopK);
  edtTopP->setText(Q(FormatGeneral(FConfig->TopP)));
  edtHost->setText(Q(FConfig->Host));
  sePort->setValue(FConfig->Port);
}

void TfrmMain::SaveControlsToSettings() {
  FConfig->ContextSize = SpinValue(seContextSize);
  FConfig->Threads = SpinValue(seThreads);
  FConfig->GpuLayers = SpinValue(seGpuLayers);
  FConfig->BatchSize = SpinValue(seBatchSize);
  // Text that is no usable number keeps the previous value; a start refuses it with a message.
  if (auto value = ParseNumberField(S(edtTemperature->text()), TemperatureRule()).Value)
    FConfig->Temperature = *value;
  FConfig->TopK = SpinValue(seTopK);
  if (auto value = ParseNumberField(S(edtTopP->text()), TopPRule()).Value) FConfig->TopP = *value;
  FConfig->Host = S(edtHost->text());
  FConfig->Port = SpinValue(sePort);
  FConfig->Backend = BackendAt(cmbBackendMain->currentIndex());
}

void TfrmMain::btnChangeModelFolderClick() {
  const QString folder =
      PickFolder(this, "Seleziona la cartella dei modelli GGUF", Q(FConfig->ModelsFolder));
  if (folder.isEmpty()) return;
  FConfig->ModelsFolder = S(folder);
  RefreshModelList();
}

void TfrmMain::btnRefreshModelsClick() { RefreshModelList(); }

void TfrmMain::cmbBackendMainChange() { UpdateBackendStatus(); }

void TfrmMain::btnStartClick() {
  // What this press logs shows at once, not at the next gathering turn.
  const auto flush = qScopeGuard([this] { FlushLog(); });
  // The button is off meanwhile; a second press queued before that changes nothing.
  if (FPortCheckPending || FLlamaProcess->IsRunning()) return;
  const TLibraryEntry* model = SelectedModel();
  if (!model) {
    ShowMessage(this, "Seleziona prima un modello dalla lista.");
    return;
  }
  if (!model->CanStart) {
    ShowError(this, "Questo modello non può essere avviato: " + Q(model->NotStartableReason));
    return;
  }
  if (!ReadNumberFields()) return;
  SaveControlsToSettings();
  const std::string modelPath = model->ModelPath;
  const std::string projectorPath = model->ProjectorPath;
  const std::string exePath = ServerExePath();
  if (!FileExists(exePath)) {
    ShowError(
        this,
        "Il backend selezionato non e' installato. Usa \"Scarica Moduli...\" per scaricarlo.");
    return;
  }
  FConfig->LastModelPath = modelPath;
  // A crash later must not lose what was typed in this session.
  SaveSettingsNow();
  FPendingExePath = exePath;
  FPendingModelPath = modelPath;
  FPendingProjectorPath = projectorPath;
  FServerState.StartRequested(FConfig->Host, FConfig->Port);
  ShowServerState();
  btnStart->setEnabled(false);

  const std::string host = FConfig->Host;
  const int32_t port = FConfig->Port;
  if (IsLiteralHost(host)) {
    ContinueStart(ProbePort(host, port));
    return;
  }
  // A name lookup can take seconds: the window answers meanwhile.
  FPortCheckPending = true;
  RunGuarded<TStartPortProbe>(
      FGuard, [host, port] { return ProbePort(host, port); },
      [this](const TWorkerOutcome& outcome, const TStartPortProbe& probe) {
        const auto flush = qScopeGuard([this] { FlushLog(); });
        FPortCheckPending = false;
        if (!outcome.Ok) {
          ShowError(this, "Controllo della porta non riuscito: " + Q(outcome.ErrorMsg));
          StartRefused();
          return;
        }
        ContinueStart(probe);
      });
}

bool TfrmMain::ReadNumberFields() {
  const std::pair<QLineEdit*, const TNumberFieldRule*> fields[] = {
      {edtTemperature, &TemperatureRule()}, {edtTopP, &TopPRule()}};
  for (auto [edit, rule] : fields) {
    const TNumberFieldResult result = ParseNumberField(S(edit->text()), *rule);
    // The field at fault is marked until it holds a usable number.
    edit->setStyleSheet(result.Ok() ? QString() : "QLineEdit { background-color: #ffd7d7; }");
    if (!result.Ok()) {
      edit->setFocus();
      edit->selectAll();
      ShowError(this, Q(result.Error));
      return false;
    }
  }
  return true;
}

void TfrmMain::ContinueStart(const TStartPortProbe& probe) {
  const int32_t port = FConfig->Port;
  if (probe.Check.Status == TPortStatus::Taken && probe.NextFree) {
    if (!AskYesNo(this, Q(PortTakenQuestion(port, *probe.NextFree)))) {
      StartRefused();
      return;
    }
    sePort->setValue(*probe.NextFree);
    FConfig->Port = *probe.NextFree;
    SaveSettingsNow();
    FServerState.StartRequested(FConfig->Host, FConfig->Port);
  } else if (probe.Check.Status != TPortStatus::Free) {
    ShowError(this, Q(PortCheckMessage(probe.Check, FConfig->Host, port)));
    StartRefused();
    return;
  }
  SpawnServer();
}

void TfrmMain::SpawnServer() {
  btnOpenBrowser->setEnabled(false);
  FServerReady = false;
  // A probe of an earlier run may still be in flight: its answer is not about this server.
  FHealthPending = false;
  ++FRunNumber;
  FServerFiles = {FPendingModelPath};
  if (!FPendingProjectorPath.empty()) FServerFiles.push_back(FPendingProjectorPath);
  if (!FLogFile->BeginRun()) HandleServerLog(FLogFile->Error());
  if (FLlamaProcess->Start(FPendingExePath, FPendingModelPath, *FConfig, FPendingProjectorPath)) {
    FServerState.Spawned();
    ShowServerState();
    tmrHealth->start();
    return;
  }
  FServerFiles.clear();
  const std::string error = FLlamaProcess->StartError();
  StartRefused();
  if (!error.empty()) ShowError(this, Q(error));
}

void TfrmMain::StartRefused() {
  FLogFile->EndRun();
  FServerState.StartFailed();
  ShowServerState();
  btnStart->setEnabled(!FLlamaProcess->IsRunning());
}

void TfrmMain::btnStopClick() {
  tmrHealth->stop();
  FLlamaProcess->Stop();
  FlushLog();
  FLogFile->EndRun();
  // Asked for: no explanation.
  FServerState.Exited(FLlamaProcess->LastExit().value_or(TServerExit{}), true);
  ShowServerState();
  btnOpenBrowser->setEnabled(false);
}

void TfrmMain::btnOpenBrowserClick() {
  const QString address = Q(ServerAddress(FConfig->Host, FConfig->Port));
  if (!OpenUrl(address))
    ShowMessage(this, "Impossibile aprire il browser. Apri a mano questo indirizzo:\n" + address);
}

void TfrmMain::btnOpenLogFolderClick() {
  const std::string folder = LogFolder();
  // Before the first run there is no folder yet; an empty one opens all the same.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const QString url = QUrl::fromLocalFile(Q(folder)).toString();
  if (!OpenUrl(url)) ShowMessage(this, "Impossibile aprire la cartella dei log:\n" + Q(folder));
}

std::string TfrmMain::LogFolder() const {
  return PathJoin(ExtractFilePath(FConfig->IniPath()), "logs");
}

void TfrmMain::SaveSettingsNow() {
  try {
    FConfig->Save();
  } catch (const std::exception& e) {
    ShowError(this, Q(e.what()));
  }
}

void TfrmMain::ShowServerState() {
  lblStatus->setText(Q(FServerState.StatusText()));
  setWindowTitle(Q(FServerState.WindowTitle()));
  const auto interval = static_cast<int>(FServerState.ProbeInterval().count());
  if (tmrHealth->interval() != interval) tmrHealth->setInterval(interval);
}

void TfrmMain::btnDownloadModulesClick() {
  {
    // Destroyed also when the modal loop ends with an error, which then passes on.
    const auto frmDownload = std::make_unique<TfrmDownload>(this, FConfig.get(), FHardware);
    frmDownload->SetRunningServer(
        [this] { return FLlamaProcess->IsRunning() ? FPendingExePath : std::string(); });
    frmDownload->exec();
  }
  // Models and engines installed meanwhile show at once.
  RefreshModelList();
  UpdateBackendStatus();
}

void TfrmMain::tmrHealthTimer() {
  if (!FLlamaProcess->IsRunning()) {
    ServerEndedByItself();
    return;
  }
  if (!FServerState.WantsHealthProbe() || FHealthPending) return;
  FHealthPending = true;
  // The guard tells a late result that this window has gone.
  TAsyncGuardPtr guard = FGuard;
  const int run = FRunNumber;
  CheckHealth(FConfig->Host, FConfig->Port, [this, guard, run](bool ok) {
    if (!guard->IsAlive() || run != FRunNumber) return;
    FHealthPending = false;
    if (ok && FLlamaProcess->IsRunning()) {
      FServerReady = true;
      FServerState.HealthAnswered(true);
      ShowServerState();
      btnOpenBrowser->setEnabled(true);
    }
  });
}

void TfrmMain::ServerEndedByItself() {
  tmrHealth->stop();
  const TServerExit how = FLlamaProcess->LastExit().value_or(TServerExit{});
  HandleServerLog("Il server si e' arrestato inaspettatamente.");
  // Takes the output still in the pipe, so the explanation sees the very last lines.
  FLlamaProcess->Stop();
  FlushLog();
  FLogFile->EndRun();
  const bool explain = FServerState.Exited(how, false);
  ShowServerState();
  if (explain) {
    const TExitReport report = ExplainServerExit(how, FLlamaProcess->LastOutputLines());
    HandleServerLog(report.Summary);
    // After a flood the view may still be catching up: the message waits for it, so it
    // does not cover a log that is still filling.
    FPendingExplanation = Q(report.Text());
    FlushLog();
  }
}

void TfrmMain::HandleServerLog(const std::string& line) {
  if (FLogFile && FLogFile->IsOpen()) FLogFile->Write(line);
  FPendingLog << Q(line);
  // Lines the view would drop before showing them are kept only in the file.
  if (FPendingLog.size() >= 2 * kLogLineCap)
    FPendingLog.remove(0, FPendingLog.size() - kLogLineCap);
  if (!tmrLogFlush->isActive()) tmrLogFlush->start(kLogFlushDelay);
}

void TfrmMain::AppendLogLines(const QStringList& lines) {
  // Room is made first, in one removal: the document's own cap drops lines one cursor
  // step at a time, laying out each line it drops (most of a flood's cost).
  QTextDocument* document = memLog->document();
  const int excess = document->blockCount() + static_cast<int>(lines.size()) - kLogLineCap;
  if (excess > 0) {
    QScrollBar* bar = memLog->verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    const QTextBlock firstKept = document->findBlockByNumber(excess);
    cursor.setPosition(firstKept.isValid() ? firstKept.position() : document->characterCount() - 1,
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.endEditBlock();
    // A reader scrolled up keeps the lines he was reading in view.
    if (!atBottom) bar->setValue(std::max(0, bar->value() - excess));
  }
  memLog->appendPlainText(lines.join('\n'));
}

void TfrmMain::FlushLog() {
  tmrLogFlush->stop();
  // The file first: a crash after this loses nothing the server printed.
  if (FLogFile && FLogFile->IsOpen()) FLogFile->Flush();
  if (FPendingLog.isEmpty()) {
    ShowPendingExplanation();
    return;
  }
  QScrollBar* bar = memLog->verticalScrollBar();
  // The view follows new lines only while the user has not scrolled up to read.
  const bool atBottom = bar->value() >= bar->maximum();
  // Lines past the cap would be dropped at once: only the file needs them.
  if (FPendingLog.size() > kLogLineCap) FPendingLog.remove(0, FPendingLog.size() - kLogLineCap);
  const auto until = std::chrono::steady_clock::now() + kLogFlushBudget;
  qsizetype shown = 0;
  do {
    const qsizetype count = std::min(kLogFlushPiece, FPendingLog.size() - shown);
    AppendLogLines(FPendingLog.mid(shown, count));
    shown += count;
  } while (shown < FPendingLog.size() && std::chrono::steady_clock::now() < until);
  FPendingLog.remove(0, shown);
  // Lines were dropped at the top: the first kept line says where all of them are.
  if (memLog->blockCount() >= kLogLineCap && FLogFile && !FLogFile->Path().empty()) {
    QTextCursor cursor(memLog->document()->firstBlock());
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.insertText("(righe precedenti nel file di log: " + Q(FLogFile->Path()) + ")");
  }
  if (atBottom) bar->setValue(bar->maximum());
  // The rest in the next turn of the event loop.
  if (!FPendingLog.isEmpty()) {
    tmrLogFlush->start(0);
  } else {
    ShowPendingExplanation();
  }
}

void TfrmMain::ShowPendingExplanation() {
  if (FPendingExplanation.isEmpty()) return;
  // Taken first: the message box runs an event loop of its own.
  const QString text = std::exchange(FPendingExplanation, QString());
  ShowError(this, text);
}

void TfrmMain::HandleServerStateChange(bool running) {
  btnStart->setEnabled(!running);
  btnStop->setEnabled(running);
  if (!running) btnOpenBrowser->setEnabled(false);
}

const TLibraryEntry* TfrmMain::SelectedModel() const {
  const int index = cmbModel->currentIndex();
  if (index < 0 || index >= static_cast<int>(FLibrary.Entries.size())) return nullptr;
  return &FLibrary.Entries[static_cast<std::size_t>(index)];
}

void TfrmMain::ShowModelLibrary(TModelLibrary library, const std::string& wantedPath) {
  FLibrary = std::move(library);
  const QFontMetrics metrics = cmbModel->fontMetrics();
  {
    const QSignalBlocker block(cmbModel);
    cmbModel->clear();
    for (const TLibraryEntry& entry : FLibrary.Entries) {
      const QString row = Q(entry.RowText);
      cmbModel->addItem(metrics.elidedText(row, Qt::ElideMiddle, kModelRowWidth));
      cmbModel->setItemData(cmbModel->count() - 1, row, Qt::ToolTipRole);
    }
    // The same path first; else the same file name (a folder moved since).
    int index = FLibrary.Entries.empty() ? -1 : 0;
    const std::string wantedName = StoredFileName(wantedPath);
    int byName = -1;
    for (std::size_t i = 0; i < FLibrary.Entries.size() && !wantedPath.empty(); ++i) {
      const std::string& path = FLibrary.Entries[i].ModelPath;
      if (path == wantedPath) {
        byName = -1;
        index = static_cast<int>(i);
        break;
      }
      if (byName < 0 && StoredFileName(path) == wantedName) byName = static_cast<int>(i);
    }
    if (byName >= 0) index = byName;
    cmbModel->setCurrentIndex(index);
  }
  cmbModelChange();
}

void TfrmMain::StartModelLibraryLoad() {
  const int load = ++FLibraryLoad;
  RunGuarded<TModelLibrary>(
      FGuard,
      [folder = FConfig->ModelsFolder, cache = FHeaderCache] {
        return LoadModelLibrary(folder, *cache);
      },
      [this, load](const TWorkerOutcome& outcome, TModelLibrary library) {
        if (load != FLibraryLoad) return;  // a newer listing is on its way
        if (!outcome.Ok) {
          HandleServerLog("Lettura dei modelli non riuscita: " + outcome.ErrorMsg);
          return;
        }
        const TLibraryEntry* selected = SelectedModel();
        ShowModelLibrary(std::move(library), selected ? selected->ModelPath : std::string());
      });
}

void TfrmMain::cmbModelChange() {
  const TLibraryEntry* model = SelectedModel();
  cmbModel->setToolTip(model ? Q(model->RowText) : QString());
  btnDeleteModel->setEnabled(model != nullptr);
  UpdateSelectedModelFacts();
}

void TfrmMain::UpdateSelectedModelFacts() {
  // The model's own context length bounds the box; the minimum (and Auto with it) stays.
  int maximum = kDefaultContextMax;
  const TLibraryEntry* model = SelectedModel();
  if (model && model->Header && model->Header->ContextLength.value_or(0) > 0) {
    const uint64_t length = *model->Header->ContextLength;
    maximum = static_cast<int>(std::min<uint64_t>(length, std::numeric_limits<int>::max()));
  }
  seContextSize->setMaximum(std::max(maximum, seContextSize->minimum()));
  UpdateModelFit();
}

void TfrmMain::UpdateModelFit() {
  const TLibraryEntry* model = SelectedModel();
  if (!model || !FHardware) {
    lblModelFit->clear();
    lblModelFit->setToolTip(QString());
    return;
  }
  const int64_t vram = MiB(DetectedVramMB(*FHardware));
  const int64_t ram = MiB(FHardware->RamAvailableMB);
  const int64_t bytes = model->TotalSize + model->ProjectorSize;
  // Auto and other values below 1 mean the model's own context length.
  const int64_t context = std::max<int64_t>(SpinValue(seContextSize), 0);
  const TFitEstimate fit = model->Header ? EstimateFit(bytes, *model->Header, context, vram, ram)
                                         : EstimateFit(bytes, vram, ram);
  lblModelFit->setText(QString::fromUtf8("● ") + Q(FitLabel(fit.Kind)));
  lblModelFit->setStyleSheet(QString("color: %1; font-weight: bold;").arg(FitColour(fit.Kind)));
  lblModelFit->setToolTip(Q(FitDetails(fit)));
}

void TfrmMain::btnDeleteModelClick() {
  const TLibraryEntry* model = SelectedModel();
  if (!model) {
    ShowMessage(this, "Seleziona prima un modello dalla lista.");
    return;
  }
  std::vector<std::string> inUse;
  if (FLlamaProcess->IsRunning()) inUse = FServerFiles;
  const TDeletionPlan plan = PlanModelDeletion(*model, false, inUse);
  if (!plan.Allowed()) {
    ShowError(this, Q(plan.Refusal));
    return;
  }
  const QString name = Q(model->Name);
  const QString size = Q(FormatByteSize(model->TotalSize));
  const QString question =
      plan.Files.size() == 1
          ? QString("Eliminare il modello \"%1\" (%2)?\nIl file verrà cancellato dal disco.")
                .arg(name, size)
          : QString(
                "Eliminare il modello \"%1\" (%2)?\nVerranno cancellati dal disco tutti i "
                "%3 file della serie.")
                .arg(name, size, QString::number(plan.Files.size()));
  if (!AskYesNo(this, question)) return;
  btnDeleteModel->setEnabled(false);
  RunGuarded<TDeletionResult>(
      FGuard, [files = plan.Files] { return DeleteModelFiles(files); },
      [this, name](const TWorkerOutcome& outcome, const TDeletionResult& result) {
        if (!outcome.Ok)
          ShowError(this, "Eliminazione non riuscita: " + Q(outcome.ErrorMsg));
        else if (!result.Ok)
          ShowError(this, Q(result.Error));
        else
          HandleServerLog("Modello eliminato: " + S(name));
        RefreshModelList();
      });
}

void TfrmMain::btnOpenModelsFolderClick() {
  const std::string& folder = FConfig->ModelsFolder;
  if (!DirectoryExists(folder)) {
    ShowError(this, "La cartella dei modelli non esiste: " + Q(folder));
    return;
  }
  OpenUrl(QUrl::fromLocalFile(Q(folder)).toString());
}
