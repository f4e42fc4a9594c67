/*
 * Edits the server's start parameters: spin boxes and text fields laid out three label-and-field
 * pairs to a row, loaded from and saved to TAppConfig, and read into TServerParams for a start.
 * Context size and threads are kept values: Load records the stored number, and SetContextMaximum
 * or SetThreadsMaximum puts the box back to it unless the user changed it, so clamping to a
 * model's or this PC's limit does not overwrite the saved choice. FSetting is raised around every
 * change made by code, so the handlers neither mark a field touched nor show the next-start note.
 * Temperature and Top-P are free text, checked by ReadNumberFields before a start; Save and Params
 * fall back when they do not parse.
 */
#include "ui/uServerParamsPanel.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QSpinBox>
#include <algorithm>
#include <utility>

#include "core/uAppConfig.h"
#include "core/uNumberFormat.h"
#include "core/uNumberInput.h"
#include "ui/uAutoSpinBox.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uIntSpinBox.h"
#include "ui/uQtBridge.h"

namespace {

// Returns a TIntSpinBox through its QSpinBox base.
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
  // step is how far each arrow moves the value.
  auto* spin = new TAutoSpinBox(parent, lowest, highest, step);
  spin->setObjectName(name);
  spin->setValue(value);
  spin->setMinimumWidth(100);
  return spin;
}

QLineEdit* NewEdit(QWidget* parent, const char* name, const char* text) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(name);
  return edit;
}

// The least context the server takes, and the box's own maximum.
constexpr int32_t kLeastContext = 256;
// A model's own maximum is capped to this in SetContextMaximum.
constexpr int kContextMax = 131072;

// The whole number in the box's text, not clamped; the minimum when it is not one.
int32_t SpinValue(const QSpinBox* spin) {
  // A number beyond the range passes through: 70000 typed into sePort gives 70000, not 65535. Text
  // that is not a whole number gives spin->minimum().
  return TryParseInt32(S(spin->cleanText())).value_or(spin->minimum());
}

}  // namespace

TServerParamsPanel::TServerParamsPanel(QWidget* parent) : QGroupBox(" Parametri ", parent) {
  setObjectName("pnlParams");
  auto* column = new QVBoxLayout(this);
  // Context 256 to 131072 in steps of 512, starting at 4096; GPU layers 0 to 200 in steps of 1.
  seContextSize = NewAutoSpin(this, "seContextSize", kLeastContext, kContextMax, 512, 4096);
  seThreads = NewSpin(this, "seThreads", 1, 128, 4);
  seGpuLayers = NewAutoSpin(this, "seGpuLayers", 0, 200, 1, 0);
  seBatchSize = NewSpin(this, "seBatchSize", 1, 8192, 512);
  edtTemperature = NewEdit(this, "edtTemperature", "0.8");
  seTopK = NewSpin(this, "seTopK", 0, 1000, 40);
  edtTopP = NewEdit(this, "edtTopP", "0.95");
  edtHost = NewEdit(this, "edtHost", "127.0.0.1");
  sePort = NewSpin(this, "sePort", 1, 65535, 8080);
  // Three label + field pairs a row, in the order the server reads them; the window
  // stays low enough for a small screen.
  auto* grid = new QGridLayout;
  column->addLayout(grid);
  const std::pair<QLabel*, QWidget*> pairs[] = {
      {NewLabel(this, "lblContextSize", "Context Size"), seContextSize},
      {NewLabel(this, "lblThreads", "Threads"), seThreads},
      {NewLabel(this, "lblGpuLayers", "GPU Layers"), seGpuLayers},
      {NewLabel(this, "lblBatchSize", "Batch Size"), seBatchSize},
      {NewLabel(this, "lblTemperature", "Temperature"), edtTemperature},
      {NewLabel(this, "lblTopK", "Top-K"), seTopK},
      {NewLabel(this, "lblTopP", "Top-P"), edtTopP},
      {NewLabel(this, "lblHost", "Host"), edtHost},
      {NewLabel(this, "lblPort", "Porta"), sePort}};
  for (int i = 0; i < static_cast<int>(std::size(pairs)); ++i) {
    // Pair i goes to row i / 3 and column 3 * (i % 3). Temperature (i = 4) lands in row 1, with
    // its label in column 3 and its field in column 4.
    grid->addWidget(pairs[i].first, i / 3, 3 * (i % 3));
    grid->addWidget(pairs[i].second, i / 3, 3 * (i % 3) + 1);
  }
  // Columns 2 and 5 hold nothing and act as gaps between pairs; the stretch on column 8 keeps the
  // pairs to the left.
  grid->setColumnMinimumWidth(2, 16);
  grid->setColumnMinimumWidth(5, 16);
  grid->setColumnStretch(8, 1);
  lblNextStart =
      NewLabel(this, "lblNextStart", "Le modifiche valgono dal prossimo avvio del server.");
  lblNextStart->hide();
  column->addWidget(lblNextStart);

  // What each parameter does and the values it takes, where the user looks for it.
  const std::pair<QWidget*, const char*> tips[] = {
      {seContextSize,
       "Quanti token di conversazione il modello tiene a mente: da 256 al massimo del modello ("
       "Auto: quello del modello). Più contesto richiede più memoria."},
      {seThreads,
       "Thread del processore usati per i calcoli (da 1 al doppio dei thread di questo PC)."},
      {seGpuLayers,
       "Strati del modello caricati sulla scheda video (da 0 a 200; Auto: li sceglie il "
       "motore). Più strati sulla GPU, più velocità, se la memoria basta."},
      {seBatchSize, "Token elaborati insieme durante la lettura del prompt (da 1 a 8192)."},
      {edtTemperature,
       "Casualità delle risposte (da 0 a 5): bassa per risposte precise, alta per risposte "
       "varie."},
      {seTopK, "Quante parole candidate considerare a ogni passo (da 0 a 1000; 0: tutte)."},
      {edtTopP, "Probabilità cumulativa delle parole candidate (da 0 a 1)."},
      {edtHost,
       "Indirizzo su cui il server ascolta: 127.0.0.1 solo questo PC, 0.0.0.0 tutta la rete."},
      {sePort, "Porta del server (da 1 a 65535)."}};
  for (auto [field, tip] : tips) field->setToolTip(QString::fromUtf8(tip));
  // The plain tip is kept, so each SetContextMaximum appends the model's limit to it instead of
  // piling up one line per model.
  FContextTip = seContextSize->toolTip();
  for (QSpinBox* spin : {seContextSize, seThreads, seGpuLayers, seBatchSize, seTopK, sePort})
    connect(spin, &QSpinBox::valueChanged, this, &TServerParamsPanel::FieldChanged);
  // textEdited fires only on user edits, so Load's setText calls do not reach FieldChanged.
  for (QLineEdit* edit : {edtTemperature, edtTopP, edtHost})
    connect(edit, &QLineEdit::textEdited, this, &TServerParamsPanel::FieldChanged);
  // textChanged also fires on Load's setText, so the host is announced when the config is loaded
  // too.
  connect(edtHost, &QLineEdit::textChanged, this, &TServerParamsPanel::hostChanged);
  connect(seContextSize, &QSpinBox::valueChanged, this, [this] {
    if (!FSetting) FContext.Touched = true;
    // Emitted on every change, including those from Load and SetLimit; only user changes mark the
    // value touched.
    emit contextSizeChanged();
  });
  connect(seThreads, &QSpinBox::valueChanged, this, [this] {
    if (!FSetting) FThreads.Touched = true;
  });
}

void TServerParamsPanel::Load(const TAppConfig& config) {
  // A stored context from 0 to 255 becomes 256; a negative value (Auto) and values of 256 or more
  // are kept, so 100 gives 256 and -1 stays -1.
  FContext = {config.ContextSize >= 0 && config.ContextSize < kLeastContext ? kLeastContext
                                                                            : config.ContextSize};
  FThreads = {config.Threads};
  const QScopedValueRollback setting(FSetting, true);
  seContextSize->setValue(FContext.Stored);
  seThreads->setValue(FThreads.Stored);
  seGpuLayers->setValue(config.GpuLayers);
  seBatchSize->setValue(config.BatchSize);
  edtTemperature->setText(Q(FormatGeneral(config.Temperature)));
  seTopK->setValue(config.TopK);
  edtTopP->setText(Q(FormatGeneral(config.TopP)));
  edtHost->setText(Q(config.Host));
  sePort->setValue(config.Port);
}

void TServerParamsPanel::Save(TAppConfig& config) const {
  // An untouched value is written as it was stored, even if the box was clamped: 32768 stored with
  // a model limit of 8192 shows 8192 but saves 32768.
  config.ContextSize = FContext.Touched ? SpinValue(seContextSize) : FContext.Stored;
  config.Threads = FThreads.Touched ? SpinValue(seThreads) : FThreads.Stored;
  config.GpuLayers = SpinValue(seGpuLayers);
  config.BatchSize = SpinValue(seBatchSize);
  // Text that does not parse leaves the config's temperature as it was.
  if (auto value = ParseNumberField(S(edtTemperature->text()), TemperatureRule()).Value)
    config.Temperature = *value;
  config.TopK = SpinValue(seTopK);
  if (auto value = ParseNumberField(S(edtTopP->text()), TopPRule()).Value) config.TopP = *value;
  config.Host = S(edtHost->text());
  config.Port = SpinValue(sePort);
}

bool TServerParamsPanel::ReadNumberFields() {
  const std::pair<QLineEdit*, const TNumberFieldRule*> fields[] = {
      {edtTemperature, &TemperatureRule()}, {edtTopP, &TopPRule()}};
  // Checks stop at the first bad field, which gets the pink mark, the focus and the error; a field
  // already found good has its mark cleared.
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

// Unlike Save, this reads the boxes as shown, clamped values included; unparseable text keeps
// TServerParams' own defaults.
TServerParams TServerParamsPanel::Params() const {
  TServerParams params;
  params.ContextSize = SpinValue(seContextSize);
  params.Threads = SpinValue(seThreads);
  params.GpuLayers = SpinValue(seGpuLayers);
  params.BatchSize = SpinValue(seBatchSize);
  params.Temperature = ParseNumberField(S(edtTemperature->text()), TemperatureRule())
                           .Value.value_or(params.Temperature);
  params.TopK = SpinValue(seTopK);
  params.TopP = ParseNumberField(S(edtTopP->text()), TopPRule()).Value.value_or(params.TopP);
  params.Host = S(edtHost->text());
  params.Port = SpinValue(sePort);
  return params;
}

int32_t TServerParamsPanel::ContextSize() const { return SpinValue(seContextSize); }

void TServerParamsPanel::SetLimit(QSpinBox* spin, int maximum, const TKeptValue& kept) {
  const QScopedValueRollback setting(FSetting, true);
  // The minimum (and Auto with it) stays.
  spin->setMaximum(std::max(maximum, spin->minimum()));
  // Setting the stored value again lets the box show it within the new range, while Stored stays
  // as it was, so a later larger limit brings back 32768.
  if (!kept.Touched) spin->setValue(kept.Stored);
}

void TServerParamsPanel::SetContextMaximum(int maximum) {
  // A maximum of zero or less counts as unknown and gives 131072; 262144 is capped to 131072, and
  // the tip names that figure.
  const int limit = maximum > 0 ? std::min(maximum, kContextMax) : kContextMax;
  SetLimit(seContextSize, limit, FContext);
  seContextSize->setToolTip(
      FContextTip +
      (maximum > 0 ? QString("\nAl massimo %1 token per questo modello.").arg(limit) : QString()));
}

void TServerParamsPanel::SetThreadsMaximum(int maximum) { SetLimit(seThreads, maximum, FThreads); }

void TServerParamsPanel::SetPort(int32_t port) {
  // Setting the port from code counts neither as a user change nor as a reason for the next-start
  // note.
  const QScopedValueRollback setting(FSetting, true);
  sePort->setValue(port);
}

void TServerParamsPanel::SetServerRunning(bool running) {
  FServerRunning = running;
  if (!running) lblNextStart->hide();
}

void TServerParamsPanel::FieldChanged() {
  // Changes made by code under FSetting are ignored.
  if (FSetting) return;
  if (FServerRunning) lblNextStart->show();
  // A number marked as wrong loses its mark once it is right.
  const std::pair<QLineEdit*, const TNumberFieldRule*> fields[] = {
      {edtTemperature, &TemperatureRule()}, {edtTopP, &TopPRule()}};
  // Only a field already marked is parsed again, and the mark goes once its text passes the rule.
  for (auto [edit, rule] : fields)
    if (!edit->styleSheet().isEmpty() && ParseNumberField(S(edit->text()), *rule).Ok())
      edit->setStyleSheet(QString());
}

std::vector<QWidget*> TServerParamsPanel::TabOrder() const {
  return {seContextSize, seThreads, seGpuLayers, seBatchSize, edtTemperature,
          seTopK,        edtTopP,   edtHost,     sePort};
}
