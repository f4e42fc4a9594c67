#include "ui/uRpcPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "core/uAppConfig.h"
#include "core/uByteSize.h"
#include "core/uGuardedWork.h"
#include "platform/uNetAddresses.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uIntSpinBox.h"
#include "ui/uQtBridge.h"

namespace {

constexpr const char* kEverywhere = "0.0.0.0";

// This PC's addresses to share on: loopback to try it out, then the LAN ones.
std::vector<std::string> ShareHosts() {
  std::vector<std::string> hosts = {"127.0.0.1"};
  for (const std::string& address : LocalIpv4Addresses())
    if (std::find(hosts.begin(), hosts.end(), address) == hosts.end()) hosts.push_back(address);
  hosts.push_back(kEverywhere);
  return hosts;
}

}  // namespace

QString ShareConsentQuestion(const std::string& host, int32_t port) {
  return Q("Condividere la memoria di questo PC su " + host + ":" + std::to_string(port) +
           "?\n\nLa condivisione di llama.cpp non ha password né cifratura: chiunque possa "
           "raggiungere questo indirizzo e questa porta può usare la memoria di questo PC e "
           "potrebbe riuscire a eseguire programmi su di esso.\n\nUsala solo in una rete di casa "
           "di cui ti fidi, mai in una rete pubblica.");
}

QString ShareEverywhereQuestion() {
  return "0.0.0.0 vuol dire su tutte le reti di questo PC insieme, anche su una rete pubblica "
         "(il Wi-Fi di un bar, di un albergo, di un treno) se il PC vi si collega.\n\nVuoi "
         "davvero condividere su tutte le reti?";
}

TRpcPanel::TRpcPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("pnlRpc");
  auto* column = new QVBoxLayout(this);
  lblShareState = NewLabel(this, "lblShareState", "");
  btnShare = NewButton(this, "btnShare", "Condividi &questo PC...");
  AddRow(column, {lblShareState, btnShare}, lblShareState);
  lblWorkersState = NewLabel(this, "lblWorkersState", "");
  btnWorkers = NewButton(this, "btnWorkers", "U&sa altri PC...");
  AddRow(column, {lblWorkersState, btnWorkers}, lblWorkersState);
  column->addStretch(1);
  FShare = std::make_unique<TRpcShare>(TRpcShareEvents{[this] {
                                                         ShowStates();
                                                         emit shareChanged();
                                                       },
                                                       [this](const std::string& line) {
                                                         if (FLinks.Log)
                                                           FLinks.Log("[condivisione] " + line);
                                                       }});
  connect(btnShare, &QPushButton::clicked, this, &TRpcPanel::btnShareClick);
  connect(btnWorkers, &QPushButton::clicked, this, &TRpcPanel::btnWorkersClick);
  ShowStates();
}

TRpcPanel::~TRpcPanel() {
  FGuard->Invalidate();
  FWatch.reset();
  FShare.reset();
}

void TRpcPanel::Bind(TRpcPanelLinks links) {
  FLinks = std::move(links);
  ShowStates();
}

std::vector<QWidget*> TRpcPanel::TabOrder() const { return {btnShare, btnWorkers}; }

std::vector<TRpcWorkerAddress> TRpcPanel::UsedWorkers() const {
  return FLinks.Config ? FLinks.Config->Rpc.UsedWorkers() : std::vector<TRpcWorkerAddress>{};
}

std::vector<std::string> TRpcPanel::ServerArguments(
    const std::optional<std::vector<TEngineDevice>>& localDevices) const {
  if (!FLinks.Config) return {};
  // Without this PC's own devices the split could land on the wrong ones: the engine's
  // own split is the safer guess then.
  if (!localDevices) return RpcServerArguments(FLinks.Config->Rpc.Workers, {}, {});
  return RpcServerArguments(FLinks.Config->Rpc.Workers, *localDevices, FChecks);
}

std::vector<TRpcWorkerCheck> TRpcPanel::UsedChecks() const {
  // The ticks as they are now, not as they were when the check ran.
  const std::vector<TRpcWorkerAddress> used = UsedWorkers();
  std::vector<TRpcWorkerCheck> checks;
  for (const TRpcWorkerCheck& check : FChecks)
    if (std::any_of(used.begin(), used.end(),
                    [&](const TRpcWorkerAddress& w) { return w.Text() == check.Address.Text(); })) {
      checks.push_back(check);
      checks.back().Address.Used = true;
    }
  return checks;
}

int64_t TRpcPanel::WorkersFreeBytes() const { return RpcWorkersFreeBytes(UsedChecks()); }

int TRpcPanel::ReadyWorkers() const {
  const std::vector<TRpcWorkerCheck> used = UsedChecks();
  return static_cast<int>(std::count_if(used.begin(), used.end(), [](const TRpcWorkerCheck& c) {
    return c.Status == TRpcWorkerStatus::Ready;
  }));
}

void TRpcPanel::WatchServer(bool running) {
  const std::vector<TRpcWorkerAddress> used = UsedWorkers();
  if (!running || used.empty()) {
    FWatch.reset();
    return;
  }
  if (FWatch) return;
  FWatch = std::make_unique<TRpcWatch>(used, [this](const std::string& line) {
    if (FLinks.Log) FLinks.Log(line);
  });
}

void TRpcPanel::Verify(std::function<void()> done) {
  if (FVerifying || !FLinks.Config) return;
  FVerifying = true;
  TRpcVerifyOptions options;
  options.ServerExe = FLinks.ServerExe ? FLinks.ServerExe() : std::string();
  options.ThisBuild = FLinks.ThisBuild ? FLinks.ThisBuild() : std::string();
  options.InUseByServer = FLinks.ServerUsesWorkers && FLinks.ServerUsesWorkers();
  RunGuarded<std::vector<TRpcWorkerCheck>>(
      FGuard,
      [workers = FLinks.Config->Rpc.Workers, options] {
        return VerifyRpcWorkers(workers, options);
      },
      [this, done](const TWorkerOutcome& outcome, std::vector<TRpcWorkerCheck> checks) {
        FVerifying = false;
        if (outcome.Ok) FChecks = std::move(checks);
        ShowStates();
        if (FLinks.WorkersChanged) FLinks.WorkersChanged();
        if (done) done();
      });
}

void TRpcPanel::ShowStates() {
  lblShareState->setText("Questo PC: " + Q(FShare ? FShare->StatusText() : "Fermato"));
  const std::vector<TRpcWorkerAddress> used = UsedWorkers();
  if (used.empty()) {
    lblWorkersState->setText("Altri PC: nessuno in uso");
  } else if (ReadyWorkers() > 0) {
    lblWorkersState->setText(Q("Altri PC: " + std::to_string(used.size()) + " in uso, " +
                               FormatByteSizeRound(WorkersFreeBytes()) + " liberi"));
  } else {
    lblWorkersState->setText(
        Q("Altri PC: " + std::to_string(used.size()) + " in uso (memoria non ancora verificata)"));
  }
}

void TRpcPanel::btnShareClick() {
  TfrmShare dialog(this, *this, FLinks);
  dialog.exec();
  ShowStates();
}

void TRpcPanel::btnWorkersClick() {
  TfrmWorkers dialog(this, *this, FLinks);
  dialog.exec();
  ShowStates();
  if (FLinks.WorkersChanged) FLinks.WorkersChanged();
}

// ---- Condividi questo PC ----

TfrmShare::TfrmShare(QWidget* parent, TRpcPanel& panel, TRpcPanelLinks links)
    : QDialog(parent), FPanel(panel), FLinks(std::move(links)) {
  setObjectName("frmShare");
  setWindowTitle("Condividi questo PC");
  auto* column = new QVBoxLayout(this);
  auto* intro = NewLabel(this, "lblShareIntro",
                         "Un altro PC con Tovimere potrà usare la memoria di questo PC per un "
                         "modello troppo grande per lui. Serve la stessa build del motore su "
                         "tutti e due.");
  intro->setWordWrap(true);
  column->addWidget(intro);
  cmbShareHost = NewCombo(this, "cmbShareHost");
  for (const std::string& host : ShareHosts()) cmbShareHost->addItem(Q(host));
  auto* lblHost = NewLabel(this, "lblShareHost", "&Indirizzo:");
  lblHost->setBuddy(cmbShareHost);
  edtSharePort = new TIntSpinBox(this);
  edtSharePort->setObjectName("edtSharePort");
  edtSharePort->setRange(1024, 65535);
  auto* lblPort = NewLabel(this, "lblSharePort", "&Porta:");
  lblPort->setBuddy(edtSharePort);
  AddRow(column, {lblHost, cmbShareHost, lblPort, edtSharePort}, cmbShareHost);
  edtShareThreads = new TIntSpinBox(this);
  edtShareThreads->setObjectName("edtShareThreads");
  edtShareThreads->setRange(0, 1024);
  edtShareThreads->setSpecialValueText("automatici");
  auto* lblThreads = NewLabel(this, "lblShareThreads", "&Thread:");
  lblThreads->setBuddy(edtShareThreads);
  chkShareCache = new QCheckBox("&Cache locale dei pesi (più veloce dal secondo avvio)", this);
  chkShareCache->setObjectName("chkShareCache");
  AddRow(column, {lblThreads, edtShareThreads, chkShareCache}, chkShareCache);
  btnShareStart = NewButton(this, "btnShareStart", "&Avvia condivisione");
  btnShareStop = NewButton(this, "btnShareStop", "&Ferma");
  btnShareWithdraw = NewButton(this, "btnShareWithdraw", "&Revoca consenso");
  btnShareWithdraw->setToolTip(
      "Ritira il consenso a condividere su questo indirizzo: al prossimo avvio verrà chiesto "
      "di nuovo.");
  auto* btnClose = NewButton(this, "btnShareClose", "C&hiudi");
  QHBoxLayout* buttons = AddRow(column, {btnShareStart, btnShareStop, btnShareWithdraw});
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  lblShareStatus = NewLabel(this, "lblShareStatus", "");
  lblShareStatus->setWordWrap(true);
  lblShareStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(lblShareStatus);

  if (FLinks.Config) {
    const TRpcSettings& rpc = FLinks.Config->Rpc;
    const int at = cmbShareHost->findText(Q(rpc.ShareHost));
    cmbShareHost->setCurrentIndex(at >= 0 ? at : 0);
    edtSharePort->setValue(rpc.SharePort);
    edtShareThreads->setValue(rpc.ShareThreads);
    chkShareCache->setChecked(rpc.ShareCache);
  }
  connect(btnShareStart, &QPushButton::clicked, this, &TfrmShare::btnStartClick);
  connect(btnShareStop, &QPushButton::clicked, this, [this] {
    FPanel.Share().Stop();
    ShowState();
  });
  connect(btnShareWithdraw, &QPushButton::clicked, this, &TfrmShare::btnWithdrawClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
  connect(cmbShareHost, &QComboBox::currentTextChanged, this, [this] { ShowState(); });
  // The state follows the worker while the window is open.
  connect(&FPanel, &TRpcPanel::shareChanged, this, &TfrmShare::ShowState);
  ShowState();
}

void TfrmShare::ShowState() {
  const TRpcShare& share = FPanel.Share();
  const bool running = share.State() != TRpcShareState::Stopped;
  btnShareStart->setEnabled(!running);
  btnShareStop->setEnabled(running);
  for (QWidget* field :
       std::initializer_list<QWidget*>{cmbShareHost, edtSharePort, edtShareThreads, chkShareCache})
    field->setEnabled(!running);
  const std::string host = S(cmbShareHost->currentText());
  btnShareWithdraw->setEnabled(FLinks.Config && !IsLoopbackHost(host) &&
                               FLinks.Config->Rpc.MayShareOn(host));
  QString text = Q(share.StatusText());
  if (!running && !share.Error().empty()) text += "\n" + Q(share.Error());
  lblShareStatus->setText(text);
}

void TfrmShare::btnStartClick() {
  if (!FLinks.Config) return;
  TRpcSettings& rpc = FLinks.Config->Rpc;
  const std::string host = S(cmbShareHost->currentText());
  const int32_t port = edtSharePort->value();
  if (!rpc.MayShareOn(host)) {
    if (host == kEverywhere && !AskYesNo(this, ShareEverywhereQuestion())) return;
    if (!AskYesNo(this, ShareConsentQuestion(host, port))) return;
    rpc.AllowShare(host);
  }
  rpc.ShareHost = host;
  rpc.SharePort = port;
  rpc.ShareThreads = edtShareThreads->value();
  rpc.ShareCache = chkShareCache->isChecked();
  if (FLinks.Save) FLinks.Save();
  TRpcShareOptions options;
  options.ExePath = FLinks.EngineFolder ? FindRpcWorker(FLinks.EngineFolder()) : std::string();
  options.Host = host;
  options.Port = port;
  options.Threads = rpc.ShareThreads;
  options.LocalCache = rpc.ShareCache;
  options.NetworkConsent = rpc.MayShareOn(host);
  if (!FPanel.Share().Start(options)) ShowError(this, Q(FPanel.Share().Error()));
  ShowState();
}

void TfrmShare::btnWithdrawClick() {
  if (!FLinks.Config) return;
  FLinks.Config->Rpc.WithdrawShare(S(cmbShareHost->currentText()));
  if (FLinks.Save) FLinks.Save();
  ShowState();
}

// ---- Usa altri PC ----

TfrmWorkers::TfrmWorkers(QWidget* parent, TRpcPanel& panel, TRpcPanelLinks links)
    : QDialog(parent), FPanel(panel), FLinks(std::move(links)) {
  setObjectName("frmWorkers");
  setWindowTitle("Usa altri PC");
  auto* column = new QVBoxLayout(this);
  auto* intro = NewLabel(this, "lblWorkersIntro",
                         "I PC spuntati prestano la loro memoria al server di questo PC: su "
                         "ciascuno avvia \"Condividi questo PC\". Serve la stessa build del "
                         "motore su ogni PC.");
  intro->setWordWrap(true);
  column->addWidget(intro);
  tblWorkers = new QTableWidget(0, 2, this);
  tblWorkers->setObjectName("tblWorkers");
  tblWorkers->setHorizontalHeaderLabels({"PC", "Memoria"});
  tblWorkers->horizontalHeader()->setStretchLastSection(true);
  tblWorkers->verticalHeader()->hide();
  tblWorkers->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblWorkers->setEditTriggers(QAbstractItemView::NoEditTriggers);
  column->addWidget(tblWorkers, 1);
  edtWorker = NewEdit(this, "edtWorker");
  edtWorker->setPlaceholderText("192.168.1.7:50052");
  auto* lblWorker = NewLabel(this, "lblWorker", "&Nuovo PC:");
  lblWorker->setBuddy(edtWorker);
  btnAddWorker = NewButton(this, "btnAddWorker", "A&ggiungi");
  btnRemoveWorker = NewButton(this, "btnRemoveWorker", "&Rimuovi");
  btnVerifyWorkers = NewButton(this, "btnVerifyWorkers", "&Verifica");
  AddRow(column, {lblWorker, edtWorker, btnAddWorker, btnRemoveWorker, btnVerifyWorkers},
         edtWorker);
  lblWorkersNote = NewLabel(this, "lblWorkersNote", "");
  lblWorkersNote->setWordWrap(true);
  column->addWidget(lblWorkersNote);
  auto* btnClose = NewButton(this, "btnWorkersClose", "C&hiudi");
  QHBoxLayout* closeRow = AddRow(column, {});
  closeRow->addStretch(1);
  closeRow->addWidget(btnClose);
  resize(560, 360);

  connect(btnAddWorker, &QPushButton::clicked, this, &TfrmWorkers::btnAddClick);
  connect(edtWorker, &QLineEdit::returnPressed, this, &TfrmWorkers::btnAddClick);
  connect(btnRemoveWorker, &QPushButton::clicked, this, &TfrmWorkers::btnRemoveClick);
  connect(btnVerifyWorkers, &QPushButton::clicked, this, &TfrmWorkers::btnVerifyClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
  connect(tblWorkers, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
    if (FFilling || !FLinks.Config || item->column() != 0) return;
    auto& workers = FLinks.Config->Rpc.Workers;
    if (item->row() >= static_cast<int>(workers.size())) return;
    workers[item->row()].Used = item->checkState() == Qt::Checked;
    if (FLinks.Save) FLinks.Save();
    if (FLinks.WorkersChanged) FLinks.WorkersChanged();
  });
  Fill();
}

void TfrmWorkers::Fill() {
  FFilling = true;
  const std::vector<TRpcWorkerAddress> workers =
      FLinks.Config ? FLinks.Config->Rpc.Workers : std::vector<TRpcWorkerAddress>{};
  tblWorkers->setRowCount(static_cast<int>(workers.size()));
  const std::string build = FLinks.ThisBuild ? FLinks.ThisBuild() : std::string();
  for (int row = 0; row < static_cast<int>(workers.size()); ++row) {
    const TRpcWorkerAddress& worker = workers[row];
    auto* name = new QTableWidgetItem(Q(worker.Text()));
    name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    name->setCheckState(worker.Used ? Qt::Checked : Qt::Unchecked);
    tblWorkers->setItem(row, 0, name);
    QString memory = "non verificato";
    for (const TRpcWorkerCheck& check : FPanel.Checks())
      if (check.Address.Text() == worker.Text()) memory = Q(RpcWorkerCheckText(check, build));
    auto* state = new QTableWidgetItem(memory);
    state->setToolTip(memory);
    tblWorkers->setItem(row, 1, state);
  }
  tblWorkers->resizeColumnToContents(0);
  FFilling = false;
  btnVerifyWorkers->setEnabled(!workers.empty() && !FPanel.Verifying());
  btnRemoveWorker->setEnabled(!workers.empty());
}

void TfrmWorkers::btnAddClick() {
  if (!FLinks.Config) return;
  const auto worker = ParseRpcWorkerAddress(S(edtWorker->text()));
  if (!worker) {
    ShowError(this,
              "Indirizzo non valido: scrivi il nome o l'indirizzo del PC e la porta, "
              "per esempio 192.168.1.7:50052.");
    return;
  }
  auto& workers = FLinks.Config->Rpc.Workers;
  if (std::any_of(workers.begin(), workers.end(),
                  [&](const TRpcWorkerAddress& w) { return w.Text() == worker->Text(); })) {
    ShowMessage(this, Q(worker->Text() + " è già nell'elenco."));
    return;
  }
  workers.push_back(*worker);
  if (FLinks.Save) FLinks.Save();
  edtWorker->clear();
  Fill();
  if (FLinks.WorkersChanged) FLinks.WorkersChanged();
}

void TfrmWorkers::btnRemoveClick() {
  if (!FLinks.Config) return;
  const int row = tblWorkers->currentRow();
  auto& workers = FLinks.Config->Rpc.Workers;
  if (row < 0 || row >= static_cast<int>(workers.size())) return;
  workers.erase(workers.begin() + row);
  if (FLinks.Save) FLinks.Save();
  Fill();
  if (FLinks.WorkersChanged) FLinks.WorkersChanged();
}

void TfrmWorkers::btnVerifyClick() {
  btnVerifyWorkers->setEnabled(false);
  lblWorkersNote->setText("Verifica in corso...");
  FPanel.Verify([self = QPointer<TfrmWorkers>(this)] {
    if (!self) return;  // closed meanwhile
    self->FinishVerify();
  });
}

void TfrmWorkers::FinishVerify() {
  {
    lblWorkersNote->setText(FLinks.ServerUsesWorkers && FLinks.ServerUsesWorkers()
                                ? "Il server in esecuzione usa questi PC: è stato provato "
                                  "solo il collegamento."
                                : "Verifica terminata.");
    Fill();
  }
}
