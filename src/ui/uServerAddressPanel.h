#pragma once
// The server as other programs and devices use it: the OpenAI-compatible address and the
// model id to name, each with a copy button; the access key (required or not, shown,
// copied, renewed); withdrawing the consent to open the server on the typed address; and
// "Come collegarsi", a short text for an OpenAI client and for curl.

#include <QGroupBox>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "core/uAsyncGuard.h"
#include "server/uServerPlan.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TAppConfig;

class TServerAddressPanel : public QGroupBox {
  Q_OBJECT

 public:
  explicit TServerAddressPanel(QWidget* parent);
  ~TServerAddressPanel() override;

  // The settings the key's choice and the consents live in; `save` writes them. The key
  // file lies beside config.ini.
  void Bind(TAppConfig* config, std::function<void()> save);
  // The host typed in the parameters: the key's default and the withdrawal follow it.
  void SetHost(const std::string& host);
  // The key file a start passes to the engine ("" when no key is required), made first
  // when there is none. Throws EAppError when it cannot be read or made.
  std::string KeyFileForStart();
  // The server of `plan` is ready: its address and model id are shown (the id as the
  // server reports it, asked off the window's thread). Nothing: no server is ready.
  void ShowServer(const TServerPlan* plan);
  // While a server runs, a new key or choice says that it counts from the next start.
  void SetServerRunning(bool running);

  // What "Come collegarsi" shows: one line for an OpenAI client, one for curl.
  QString ConnectionHelp() const;
  // The fields in the order Tab visits them.
  std::vector<QWidget*> TabOrder() const;

 private:
  void ShowKey();
  void chkRequireKeyToggled(bool checked);
  void btnNewKeyClick();
  void btnWithdrawClick();
  void btnHowToConnectClick();
  void UpdateWithdraw();
  void Note(const QString& text);
  std::string KeyPath() const;

  QLineEdit* edtOpenAiAddress;
  QPushButton* btnCopyAddress;
  QLineEdit* edtModelId;
  QPushButton* btnCopyModelId;
  QPushButton* btnHowToConnect;
  QCheckBox* chkRequireKey;
  QLineEdit* edtApiKey;
  QPushButton* btnShowKey;
  QPushButton* btnCopyKey;
  QPushButton* btnNewKey;
  QPushButton* btnWithdrawNetwork;
  QLabel* lblAccessNote;

  TAppConfig* FConfig = nullptr;
  std::function<void()> FSave;
  std::string FHost;
  // The key shown ("" when none is required or it could not be read).
  std::string FKey;
  bool FServerRunning = false;
  bool FSetting = false;
  TAsyncGuardPtr FGuard;
  // Counts the servers shown, so only the newest one's model ids are taken.
  int FShown = 0;
  bool FShowsServer = false;
};
