/*
 * Shows how other programs reach the running server: the OpenAI-compatible base URL and the model
 * id with copy buttons, the access-key controls, the consent withdrawal and a non-modal "Come
 * collegarsi" help window. Bind must run before the key controls do anything, because SetHost,
 * ShowKey, KeyFileForStart and the checkbox handler all read FConfig. ShowServer fills the address
 * from the plan at once, then asks the server for its model ids off the UI thread through
 * RunGuarded. The FShown counter drops an answer that belongs to an earlier call. FKey is shared
 * by the key field, the copy button, the help text and the model-id request.
 */
#include "ui/uServerAddressPanel.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>
#include <utility>

#include "core/uApiKey.h"
#include "core/uAppConfig.h"
#include "core/uGuardedWork.h"
#include "platform/uNetAddresses.h"
#include "server/uServerAccess.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uQtBridge.h"

namespace {

// Set at construction and set again at each ShowServer, so a tip written from an earlier server's
// answer does not stay.
const QString kModelIdTip =
    QStringLiteral("Il nome del modello che gli altri programmi devono indicare.");

// The placeholder shows whenever ShowServer(nullptr) has cleared the field, that is while no
// server is ready.
QLineEdit* NewReadOnly(QWidget* parent, const char* name) {
  QLineEdit* edit = NewEdit(parent, name);
  edit->setReadOnly(true);
  edit->setPlaceholderText("(server non pronto)");
  return edit;
}

// Empty text is skipped, so pressing a copy button with nothing shown leaves the clipboard as it
// was.
void Copy(const QString& text) {
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

}  // namespace

TServerAddressPanel::TServerAddressPanel(QWidget* parent)
    : QGroupBox(parent), FGuard(NewAsyncGuard()) {
  setFlat(true);  // a page of the window's tabs, which carry its name
  setObjectName("pnlServerAddress");
  auto* column = new QVBoxLayout(this);
  edtOpenAiAddress = NewReadOnly(this, "edtOpenAiAddress");
  edtOpenAiAddress->setToolTip(
      "Indirizzo di base compatibile con OpenAI, da dare agli altri programmi.");
  btnCopyAddress = NewButton(this, "btnCopyAddress", "Cop&ia");
  edtModelId = NewReadOnly(this, "edtModelId");
  edtModelId->setToolTip(kModelIdTip);
  btnCopyModelId = NewButton(this, "btnCopyModelId", "C&opia");
  btnHowToConnect = NewButton(this, "btnHowToConnect", "Come collegar&si...");
  QHBoxLayout* address =
      AddRow(column, {NewLabel(this, "lblOpenAiAddress", "Indirizzo:"), edtOpenAiAddress,
                      btnCopyAddress, NewLabel(this, "lblModelId", "Modello:"), edtModelId,
                      btnCopyModelId, btnHowToConnect});
  // Counting the widgets passed to AddRow from 0, index 1 is edtOpenAiAddress and 4 is edtModelId,
  // so they share spare width 3 to 2.
  address->setStretch(1, 3);
  address->setStretch(4, 2);

  chkRequireKey = new QCheckBox("&Richiedi una chiave di accesso", this);
  chkRequireKey->setObjectName("chkRequireKey");
  chkRequireKey->setToolTip(
      "Gli altri programmi devono inviare la chiave (\"Authorization: Bearer ...\"). "
      "Consigliata quando il server è aperto alla rete.");
  edtApiKey = NewEdit(this, "edtApiKey");
  edtApiKey->setReadOnly(true);
  // The key stays masked until btnShowKey is toggled on.
  edtApiKey->setEchoMode(QLineEdit::Password);
  btnShowKey = NewButton(this, "btnShowKey", "Mostra c&hiave");
  btnShowKey->setCheckable(true);
  btnCopyKey = NewButton(this, "btnCopyKey", "Copia chia&ve");
  btnNewKey = NewButton(this, "btnNewKey", "&Nuova chiave");
  btnWithdrawNetwork = NewButton(this, "btnWithdrawNetwork", "Revoca accesso dalla re&te");
  btnWithdrawNetwork->setToolTip(
      "Ritira il consenso ad aprire il server alla rete con questo indirizzo: al prossimo avvio "
      "verrà chiesto di nuovo.");
  AddRow(column, {chkRequireKey, edtApiKey}, edtApiKey);
  QHBoxLayout* keyButtons = AddRow(column, {btnShowKey, btnCopyKey, btnNewKey, btnWithdrawNetwork});
  keyButtons->addStretch(1);
  lblAccessNote = NewLabel(this, "lblAccessNote", "");
  lblAccessNote->setWordWrap(true);
  lblAccessNote->hide();
  column->addWidget(lblAccessNote);

  connect(btnCopyAddress, &QPushButton::clicked, this, [this] { Copy(edtOpenAiAddress->text()); });
  connect(btnCopyModelId, &QPushButton::clicked, this, [this] { Copy(edtModelId->text()); });
  // Copies FKey, which is empty when no key is required or it could not be read, and Copy then
  // does nothing.
  connect(btnCopyKey, &QPushButton::clicked, this, [this] { Copy(Q(FKey)); });
  connect(btnShowKey, &QPushButton::toggled, this, [this](bool shown) {
    edtApiKey->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    btnShowKey->setText(shown ? "Nascondi c&hiave" : "Mostra c&hiave");
  });
  connect(chkRequireKey, &QCheckBox::toggled, this, &TServerAddressPanel::chkRequireKeyToggled);
  connect(btnNewKey, &QPushButton::clicked, this, &TServerAddressPanel::btnNewKeyClick);
  connect(btnWithdrawNetwork, &QPushButton::clicked, this, &TServerAddressPanel::btnWithdrawClick);
  connect(btnHowToConnect, &QPushButton::clicked, this, &TServerAddressPanel::btnHowToConnectClick);
  // On this first call FShown is 0, so the early return in ShowServer cannot skip it, and the copy
  // and help buttons start disabled.
  ShowServer(nullptr);
}

// The model-id lookup started in ShowServer captures this panel under FGuard, so the guard is
// marked invalid as the panel goes.
TServerAddressPanel::~TServerAddressPanel() { FGuard->Invalidate(); }

// config must not be null, since it is read at once to apply the stored host to the key controls.
void TServerAddressPanel::Bind(TAppConfig* config, std::function<void()> save) {
  FConfig = config;
  FSave = std::move(save);
  SetHost(FConfig->Host);
}

// Dereferences FConfig, so it is only reached after Bind.
std::string TServerAddressPanel::KeyPath() const { return ApiKeyPathFor(FConfig->IniPath()); }

// FHost is kept even before Bind, but the controls wait for a config.
void TServerAddressPanel::SetHost(const std::string& host) {
  FHost = host;
  if (!FConfig) return;
  // Raised around setChecked so that chkRequireKeyToggled ignores this change and neither saves
  // the config nor clears the note.
  FSetting = true;
  chkRequireKey->setChecked(FConfig->Access.KeyRequiredFor(host));
  FSetting = false;
  ShowKey();
  UpdateWithdraw();
}

// When a key is required, EnsureApiKey reads or makes the key file; if that throws, FKey stays
// empty and the error shows in the note. The key field and the Show and Copy buttons work only
// with a key in hand, but New key follows the checkbox alone, so the user can make a fresh key
// after a failed read.
void TServerAddressPanel::ShowKey() {
  const bool required = chkRequireKey->isChecked();
  FKey.clear();
  edtApiKey->clear();
  if (required) {
    try {
      FKey = EnsureApiKey(KeyPath());
      edtApiKey->setText(Q(FKey));
    } catch (const std::exception& e) {
      Note(Q(e.what()));
    }
  }
  edtApiKey->setPlaceholderText(required ? QString() : "(nessuna chiave richiesta)");
  for (QWidget* control : {static_cast<QWidget*>(edtApiKey), static_cast<QWidget*>(btnShowKey),
                           static_cast<QWidget*>(btnCopyKey)})
    control->setEnabled(!FKey.empty());
  btnNewKey->setEnabled(required);
}

void TServerAddressPanel::UpdateWithdraw() {
  // A loopback host never enables the button, and neither does a panel not yet bound.
  const bool consented = FConfig && !IsLoopbackHost(FHost) && FConfig->Access.MayListenOn(FHost);
  btnWithdrawNetwork->setEnabled(consented);
}

void TServerAddressPanel::Note(const QString& text) {
  lblAccessNote->setText(text);
  // Empty text hides the label, so clearing a note takes no room.
  lblAccessNote->setVisible(!text.isEmpty());
}

// Unlike ShowKey, this lets a failure of EnsureApiKey reach the caller, so a start can stop on it.
// It returns the key file's path, not the key.
std::string TServerAddressPanel::KeyFileForStart() {
  if (!FConfig || !FConfig->Access.KeyRequiredFor(FHost)) return {};
  FKey = EnsureApiKey(KeyPath());
  edtApiKey->setText(Q(FKey));
  // A start makes the note about the next start stale.
  Note(QString());
  return KeyPath();
}

void TServerAddressPanel::chkRequireKeyToggled(bool checked) {
  // Skips the change made by SetHost (FSetting) and any change before Bind.
  if (FSetting || !FConfig) return;
  FConfig->Access.RequireApiKey = checked;
  if (FSave) FSave();
  // Cleared before ShowKey, so a read error from ShowKey can still show; while a server runs, the
  // restart reminder then replaces it.
  Note(QString());
  ShowKey();
  if (FServerRunning) Note("Riavvia il server perché la scelta sulla chiave valga.");
}

void TServerAddressPanel::btnNewKeyClick() {
  // Asks only when a key already exists, since with none no program can lose access.
  if (!FKey.empty() &&
      !AskYesNo(this,
                "Creare una nuova chiave di accesso? I programmi che usano quella attuale non "
                "potranno più collegarsi finché non ricevono la nuova."))
    return;
  try {
    // If RenewApiKey throws, FKey keeps the old key, because the assignment never happens.
    FKey = RenewApiKey(KeyPath());
  } catch (const std::exception& e) {
    ShowError(this, Q(e.what()));
    return;
  }
  // ShowKey reads the key file again through EnsureApiKey rather than trusting the value just
  // assigned.
  ShowKey();
  Note(FServerRunning
           ? "Nuova chiave creata: il server in esecuzione usa ancora quella precedente, "
             "riavvialo perché la nuova valga."
           : "Nuova chiave creata.");
}

void TServerAddressPanel::btnWithdrawClick() {
  if (!FConfig) return;
  // The consent is saved at once, so the next start asks again even if the program is closed.
  FConfig->Access.Withdraw(FHost);
  if (FSave) FSave();
  UpdateWithdraw();
  Note("Consenso per l'indirizzo \"" + Q(FHost) +
       "\" revocato: al prossimo avvio verrà chiesto di nuovo." +
       (FServerRunning ? " Il server in esecuzione resta raggiungibile finché non lo fermi." : ""));
}

void TServerAddressPanel::SetServerRunning(bool running) {
  FServerRunning = running;
  // The notes only concern a restart, so stopping the server clears them.
  if (!running) Note(QString());
}

void TServerAddressPanel::ShowServer(const TServerPlan* plan) {
  // Told at every change of the window's state: a server already shown is not asked again.
  if ((plan != nullptr) == FShowsServer && FShown > 0) return;
  FShowsServer = plan != nullptr;
  // The callback keeps this call's number and compares it with FShown when the answer arrives.
  const int shown = ++FShown;
  btnCopyAddress->setEnabled(plan != nullptr);
  btnCopyModelId->setEnabled(plan != nullptr);
  btnHowToConnect->setEnabled(plan != nullptr);
  if (!plan) {
    edtOpenAiAddress->clear();
    edtModelId->clear();
    return;
  }
  const TServerParams& params = plan->Params;
  edtOpenAiAddress->setText(Q(OpenAiBaseUrl(params.Host, params.Port, LocalIpv4Addresses())));
  // The file's name until the server says which id it answers to.
  edtModelId->setText(Q(ModelIdFromPath(plan->ModelPath)));
  edtModelId->setToolTip(kModelIdTip);
  // The key is sent only when the plan's server was started with a key file; FKey is read as it
  // stands now.
  const std::string key = plan->ApiKeyFile.empty() ? std::string() : FKey;
  RunGuarded<std::vector<std::string>>(
      FGuard,
      [host = params.Host, port = params.Port, key] { return FetchModelIds(host, port, key); },
      [this, shown](const TWorkerOutcome& outcome, const std::vector<std::string>& ids) {
        if (shown != FShown) return;  // another server, or none, is shown now
        if (outcome.Ok && !ids.empty()) {
          // Of several ids the server reports, the first one is shown.
          edtModelId->setText(Q(ids.front()));
          edtModelId->setToolTip("Il nome del modello come lo indica il server.");
        } else {
          // The file name stays in the field, and the tooltip says why the server's id was not
          // used.
          const QString why = outcome.Ok ? "il server non ne indica nessuno" : Q(outcome.ErrorMsg);
          edtModelId->setToolTip("Il nome del file del modello (" + why + ").");
        }
      });
}

// Built from the fields as they stand, so before a server is ready the URL and model are empty;
// with a key, curl gets an extra Authorization header.
QString TServerAddressPanel::ConnectionHelp() const {
  const QString url = edtOpenAiAddress->text();
  const QString model = edtModelId->text();
  const QString key = Q(FKey);
  QString text = "Programma compatibile con OpenAI: URL di base " + url + ", chiave API " +
                 (key.isEmpty() ? "(nessuna: va bene un testo qualsiasi)" : key) + ", modello " +
                 model + "\n\n";
  text += "curl " + url + "/chat/completions -H \"Content-Type: application/json\"";
  if (!key.isEmpty()) text += " -H \"Authorization: Bearer " + key + "\"";
  text += " -d '{\"model\": \"" + model +
          "\", \"messages\": [{\"role\": \"user\", \"content\": \"Ciao!\"}]}'";
  return text;
}

void TServerAddressPanel::btnHowToConnectClick() {
  // Not modal: the user copies from it while setting the other program up.
  auto* dialog = new QDialog(this);
  dialog->setObjectName("dlgHowToConnect");
  // Each click makes a new window, which deletes itself on close.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("Come collegarsi");
  auto* column = new QVBoxLayout(dialog);
  auto* text = new QPlainTextEdit(ConnectionHelp(), dialog);
  text->setObjectName("memConnectionHelp");
  text->setReadOnly(true);
  column->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  buttons->button(QDialogButtonBox::Close)->setText("Chiudi");
  // rejected comes from the Close button and from Esc alike.
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  column->addWidget(buttons);
  dialog->resize(Px(900), Px(300));
  dialog->show();
}

std::vector<QWidget*> TServerAddressPanel::TabOrder() const {
  return {edtOpenAiAddress, btnCopyAddress, edtModelId,        btnCopyModelId,
          btnHowToConnect,  chkRequireKey,  edtApiKey,         btnShowKey,
          btnCopyKey,       btnNewKey,      btnWithdrawNetwork};
}
