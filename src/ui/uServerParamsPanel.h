#pragma once
// The server's parameters as the main window edits them: context, threads, GPU layers,
// batch, sampling, host and port, each field named as the settings name it, read from and
// written to the settings.

#include <QGroupBox>
#include <cstdint>
#include <vector>

#include "server/uServerPlan.h"

class QLabel;
class QLineEdit;
class QSpinBox;
class TAppConfig;

class TServerParamsPanel : public QGroupBox {
  Q_OBJECT

 public:
  explicit TServerParamsPanel(QWidget* parent);

  // Shows the stored values. A context size below the server's least (256) is raised to
  // it; Auto stays.
  void Load(const TAppConfig& config);
  // Writes the fields into `config`. A number field holding no usable number keeps the
  // previous value; ReadNumberFields refuses it with a message. Threads and context size
  // the user did not touch keep their stored value, even where a limit of this machine or
  // model shows less.
  void Save(TAppConfig& config) const;
  // The parameters as the fields show them, for a start.
  TServerParams Params() const;
  // Whether temperature and top-p hold usable numbers; the first that does not is marked,
  // focused and explained.
  bool ReadNumberFields();

  // The context size typed (Auto: -1), not clamped.
  int32_t ContextSize() const;
  // The largest context the selected model takes (0: it does not say). What is typed is
  // limited to it; the stored value is not changed.
  void SetContextMaximum(int maximum);
  // Twice the processor's threads: more only slow the server down. Limits what is typed.
  void SetThreadsMaximum(int maximum);
  // The port field, e.g. after the user accepted another port.
  void SetPort(int32_t port);
  // While a server runs, a change says that it counts from the next start.
  void SetServerRunning(bool running);
  // The fields in the order Tab visits them.
  std::vector<QWidget*> TabOrder() const;

 signals:
  void contextSizeChanged();
  // The host field's text changed (typed or loaded).
  void hostChanged(const QString& host);

 private:
  // A limit-bound field and the stored value it was loaded with: until the user changes
  // the field, limits only change what it shows.
  struct TKeptValue {
    int32_t Stored = 0;
    bool Touched = false;
  };
  // Sets a limit of `spin` and shows the kept value within it.
  void SetLimit(QSpinBox* spin, int maximum, const TKeptValue& kept);
  // A field changed: the note for a running server, the mark of a corrected number.
  void FieldChanged();

  QSpinBox* seContextSize;
  QSpinBox* seThreads;
  QSpinBox* seGpuLayers;
  QSpinBox* seBatchSize;
  QLineEdit* edtTemperature;
  QSpinBox* seTopK;
  QLineEdit* edtTopP;
  QLineEdit* edtHost;
  QSpinBox* sePort;
  QLabel* lblNextStart;
  bool FServerRunning = false;
  // What the context size is, before the limit of the selected model.
  QString FContextTip;
  TKeptValue FContext;
  TKeptValue FThreads;
  // Values set by the program, not typed: they do not count as the user's.
  bool FSetting = false;
};
