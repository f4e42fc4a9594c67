/*
 * The speed dialog's code: the constructor builds the controls and a bar chart with one prompt set
 * and one generation set, and gives TSpeedMeasure two callbacks, one per step and one at the end.
 * A click on Misura starts the measure with FRequest, and the step callback and a one-second timer
 * refresh the progress line from FCurrentStep and FStartedAt. MeasureDone appends a successful run
 * to FRuns and refills the list, whose items carry their index in FRuns, so a selection draws that
 * run through ShowRun. MeasuredRecommendation stands apart from the dialog and filters the runs by
 * the engines it finds installed.
 */
#include "ui/uSpeedWindow.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <utility>

#include "core/uNumberFormat.h"
#include "core/uProgressText.h"
#include "platform/uPaths.h"
#include "ui/uControls.h"
#include "ui/uDialogs.h"
#include "ui/uQtBridge.h"

namespace {

// "2026-12-13T20:15:07Z" as "2026-12-13 20:15 UTC".
QString RunDate(const std::string& date) {
  // Any other text, such as one shorter than 16 characters or with no 'T' at position 10, is shown
  // as given; the length check also keeps both substr calls inside the string.
  if (date.size() < 16 || date[10] != 'T') return Q(date);
  return Q(date.substr(0, 10) + " " + date.substr(11, 5) + " UTC");
}

}  // namespace

TfrmSpeed::TfrmSpeed(QWidget* parent, TSpeedRequest request, std::vector<TSpeedRun> runs)
    : QDialog(parent), FRequest(std::move(request)), FRuns(std::move(runs)) {
  setObjectName("frmSpeed");
  setWindowTitle("Misura velocità");
  auto* column = new QVBoxLayout(this);
  lblSpeedModel =
      new TElidedLabel(this, "lblSpeedModel", "Modello: " + Q(ExtractFileName(FRequest.ModelPath)));
  lblSpeedModel->setToolTip(Q(FRequest.ModelPath));
  column->addWidget(lblSpeedModel);

  btnMeasure = NewButton(this, "btnMeasure", "&Misura");
  btnMeasure->setToolTip(
      "Esegue llama-bench di ogni motore installato su questo modello (128 token di prompt, 32 "
      "generati, 2 ripetizioni)");
  btnCancelMeasure = NewButton(this, "btnCancelMeasure", "&Annulla");
  btnCancelMeasure->setEnabled(false);
  lblSpeedProgress = new TElidedLabel(this, "lblSpeedProgress", "", Qt::ElideRight);
  AddRow(column, {btnMeasure, btnCancelMeasure, lblSpeedProgress}, lblSpeedProgress);

  auto* runsLabel = NewLabel(this, "lblSpeedRuns", "Misure &salvate di questo modello:");
  cmbSpeedRuns = NewCombo(this, "cmbSpeedRuns");
  runsLabel->setBuddy(cmbSpeedRuns);
  AddRow(column, {runsLabel, cmbSpeedRuns}, cmbSpeedRuns);

  FChart = new QChart();
  FChart->setObjectName("chtSpeed");
  FChart->setTitle("Velocità per backend (token/s, media di 2 ripetizioni)");
  FPromptSet = new QBarSet("Prompt");
  FGenerationSet = new QBarSet("Generazione");
  FBars = new QBarSeries(FChart);
  FBars->setObjectName("serSpeed");
  FBars->append(FPromptSet);
  FBars->append(FGenerationSet);
  FBars->setLabelsVisible(true);
  FBars->setLabelsFormat("@value");
  FChart->addSeries(FBars);
  FBackendAxis = new QBarCategoryAxis(FChart);
  FSpeedAxis = new QValueAxis(FChart);
  FSpeedAxis->setLabelFormat("%.0f");
  FChart->addAxis(FBackendAxis, Qt::AlignBottom);
  FChart->addAxis(FSpeedAxis, Qt::AlignLeft);
  FBars->attachAxis(FBackendAxis);
  FBars->attachAxis(FSpeedAxis);
  FChart->legend()->setAlignment(Qt::AlignBottom);
  chvSpeed = new QChartView(FChart, this);
  chvSpeed->setObjectName("chvSpeed");
  chvSpeed->setRenderHint(QPainter::Antialiasing);
  chvSpeed->setMinimumSize(420, 240);
  column->addWidget(chvSpeed, 1);

  memSpeedDetails = new QPlainTextEdit(this);
  memSpeedDetails->setObjectName("memSpeedDetails");
  memSpeedDetails->setReadOnly(true);
  memSpeedDetails->setMaximumHeight(110);
  memSpeedDetails->setPlaceholderText(
      "Per ogni backend: build, dispositivi, velocità con la deviazione, o perché non ha potuto "
      "misurare.");
  column->addWidget(memSpeedDetails);

  btnCloseSpeed = NewButton(this, "btnCloseSpeed", "&Chiudi");
  auto* closeRow = new QHBoxLayout();
  closeRow->addStretch(1);
  closeRow->addWidget(btnCloseSpeed);
  column->addLayout(closeRow);

  FElapsedTimer = new QTimer(this);
  FElapsedTimer->setInterval(1000);
  connect(FElapsedTimer, &QTimer::timeout, this, &TfrmSpeed::ShowProgress);
  connect(btnMeasure, &QPushButton::clicked, this, &TfrmSpeed::btnMeasureClick);
  connect(btnCancelMeasure, &QPushButton::clicked, this, &TfrmSpeed::btnCancelClick);
  connect(btnCloseSpeed, &QPushButton::clicked, this, &TfrmSpeed::reject);
  connect(cmbSpeedRuns, &QComboBox::currentIndexChanged, this, &TfrmSpeed::cmbRunsChange);

  // The step callback gets a zero-based index and shows it one-based, so index 0 of 3 reads "1 di
  // 3"; it refreshes the line at once instead of waiting for the timer's next tick.
  FMeasure = std::make_unique<TSpeedMeasure>(
      TSpeedMeasure::TEvents{[this](std::size_t index, std::size_t count, TLlamaBackend backend) {
                               FCurrentStep = QString("Misura di %1 (%2 di %3)")
                                                  .arg(Q(BackendDisplayName(backend)))
                                                  .arg(index + 1)
                                                  .arg(count);
                               ShowProgress();
                             },
                             [this](const TWorkerOutcome& outcome, const TSpeedOutcome& result) {
                               MeasureDone(outcome, result);
                             }});

  // With no engine holding llama-bench the button stays off, and btnMeasureClick refuses as well.
  if (FRequest.Engines.empty()) {
    btnMeasure->setEnabled(false);
    lblSpeedProgress->setText(
        "Nessun motore installato contiene llama-bench: installane uno con \"Scarica Moduli...\".");
  }
  // The last run of this model found in FRuns is preselected, matching FillRuns, which lists from
  // the end as newest; -1 when the model has none, which FillRuns turns into an empty chart.
  int newest = -1;
  for (int i = 0; i < static_cast<int>(FRuns.size()); ++i)
    if (FRuns[i].ModelFile == FRequest.ModelPath) newest = i;
  FillRuns(newest);
  resize(560, 520);
}

TfrmSpeed::~TfrmSpeed() = default;

void TfrmSpeed::reject() {
  // Closing ends a measurement under way; nothing of it is kept.
  if (FMeasure->Busy()) FMeasure->Cancel();
  QDialog::reject();
}

void TfrmSpeed::btnMeasureClick() {
  // A second click while a measure runs, or with no engines, does nothing.
  if (FMeasure->Busy() || FRequest.Engines.empty()) return;
  btnMeasure->setEnabled(false);
  btnCancelMeasure->setEnabled(true);
  // The start time is taken before the timer starts, so every elapsed time counts from this click.
  FStartedAt = std::chrono::steady_clock::now();
  FCurrentStep = "Avvio della misura";
  ShowProgress();
  FElapsedTimer->start();
  FMeasure->Start(FRequest);
}

void TfrmSpeed::btnCancelClick() {
  // btnMeasure stays disabled here: only MeasureDone turns it back on.
  FMeasure->Cancel();
  btnCancelMeasure->setEnabled(false);
  lblSpeedProgress->setText("Annullamento...");
}

void TfrmSpeed::ShowProgress() {
  // A tick or step arriving after the end would otherwise overwrite the message MeasureDone left.
  if (!FMeasure->Busy()) return;
  // Whole seconds since the click, e.g. 75, which FormatDuration turns into text.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - FStartedAt)
                           .count();
  lblSpeedProgress->setText(FCurrentStep + " — " + Q(FormatDuration(elapsed)));
}

void TfrmSpeed::MeasureDone(const TWorkerOutcome& outcome, const TSpeedOutcome& result) {
  // The timer and buttons are restored before the early returns, so every outcome leaves the
  // dialog ready for another measure.
  FElapsedTimer->stop();
  btnMeasure->setEnabled(true);
  btnCancelMeasure->setEnabled(false);
  if (outcome.Cancelled) {
    lblSpeedProgress->setText("Misura annullata: nessun risultato salvato.");
    return;
  }
  // A failed outcome adds nothing to FRuns.
  if (!outcome.Ok) {
    lblSpeedProgress->setText(Q("Misura non riuscita: " + outcome.ErrorMsg));
    return;
  }
  // The new run goes to the end, so its index is size - 1 and it becomes the selected entry;
  // Runs() then includes it.
  FRuns.push_back(result.Run);
  FillRuns(static_cast<int>(FRuns.size()) - 1);
  // The measure as a whole can succeed while every backend failed; the details box then lists each
  // reason.
  const bool allFailed = std::none_of(result.Run.Results.begin(), result.Run.Results.end(),
                                      [](const TSpeedResult& r) { return r.Ok; });
  lblSpeedProgress->setText(allFailed ? "Nessun backend ha potuto misurare: vedi sotto perché."
                                      : "Misura completata.");
  // A storing problem does not drop the run: it stays in FRuns and in the list.
  if (!result.StoreProblem.empty())
    ShowError(this, Q(result.StoreProblem + "\nI risultati restano visibili finché la finestra "
                                            "è aperta."));
}

void TfrmSpeed::FillRuns(int select) {
  // The blocker keeps clear() and setCurrentIndex() from firing cmbRunsChange; the chart is drawn
  // once below instead.
  const QSignalBlocker blocker(cmbSpeedRuns);
  cmbSpeedRuns->clear();
  // Walking FRuns backwards puts the newest first; each item's data is its index in FRuns, not its
  // row. E.g. with this model's runs at 0 and 3, row 0 holds 3 and row 1 holds 0.
  for (int i = static_cast<int>(FRuns.size()) - 1; i >= 0; --i) {
    const TSpeedRun& run = FRuns[i];
    if (run.ModelFile != FRequest.ModelPath) continue;
    QStringList backends;
    for (const TSpeedResult& r : run.Results) backends << Q(BackendDisplayName(r.Backend));
    cmbSpeedRuns->addItem(RunDate(run.Date) + " — " + backends.join(", "), i);
  }
  // The list is disabled when this model has no runs.
  cmbSpeedRuns->setEnabled(cmbSpeedRuns->count() > 0);
  // A select of -1, or of a run of another model, finds no row: nothing is chosen and an empty run
  // clears the chart and the details.
  const int row = cmbSpeedRuns->findData(select);
  cmbSpeedRuns->setCurrentIndex(row);
  if (row >= 0)
    ShowRun(FRuns[select]);
  else
    ShowRun(TSpeedRun{});
}

void TfrmSpeed::cmbRunsChange() {
  // Data of an empty combo converts to 0, a valid index, so the currentIndex check is what rejects
  // that case.
  const int index = cmbSpeedRuns->currentData().toInt();
  if (cmbSpeedRuns->currentIndex() >= 0 && index >= 0 && index < static_cast<int>(FRuns.size()))
    ShowRun(FRuns[index]);
}

// Each set is emptied first; a failed backend gets no category and no bar, only a line in
// problems, so the bars stay aligned with their categories.
void TfrmSpeed::ShowRun(const TSpeedRun& run) {
  FPromptSet->remove(0, FPromptSet->count());
  FGenerationSet->remove(0, FGenerationSet->count());
  QStringList categories;
  QStringList problems;
  double top = 0;
  for (const TSpeedResult& r : run.Results) {
    const QString name = Q(BackendDisplayName(r.Backend));
    if (!r.Ok) {
      problems << name + ": " + Q(r.Problem);
      continue;
    }
    categories << name;
    FPromptSet->append(r.Prompt.Mean);
    FGenerationSet->append(r.Generation.Mean);
    top = std::max({top, r.Prompt.Mean, r.Generation.Mean});
  }
  FBackendAxis->clear();
  FBackendAxis->append(categories);
  // The range runs to 15% above the highest bar so its label fits, and never below 10: a top of
  // 200 gives 0 to 230, no successful result gives 0 to 10.
  FSpeedAxis->setRange(0, std::max(10.0, top * 1.15));
  FSpeedAxis->applyNiceNumbers();  // round ticks
  // The figures with their deviation, build and devices, which the bars have no room for.
  QStringList details;
  // Successful backends are listed first, then the reasons of those that failed.
  for (const TSpeedResult& r : run.Results)
    if (r.Ok)
      details << Q(BackendDisplayName(r.Backend) + " (" +
                   (r.EngineBuild.empty() ? std::string("build sconosciuta") : r.EngineBuild) +
                   (r.Devices.empty() ? "" : ", " + r.Devices) + "): prompt " +
                   FormatFixed(r.Prompt.Mean, 1) + " ± " + FormatFixed(r.Prompt.Deviation, 1) +
                   " token/s, generazione " + FormatFixed(r.Generation.Mean, 1) + " ± " +
                   FormatFixed(r.Generation.Deviation, 1) + " token/s");
  memSpeedDetails->setPlainText((details + problems).join("\n"));
}

// A backend counts as installed when binRoot/<its name>/<server executable> exists; the result is
// empty when RecommendFromMeasurements gives nothing for these runs and engines.
QString MeasuredRecommendation(const std::vector<TSpeedRun>& runs, const std::string& binRoot,
                               const std::string& modelPath) {
  std::vector<TLlamaBackend> installed;
  for (TLlamaBackend backend : kAllBackends)
    if (FileExists(PathJoin(PathJoin(binRoot, BackendToStr(backend)), kLlamaServerExe)))
      installed.push_back(backend);
  const auto recommendation = RecommendFromMeasurements(runs, installed, modelPath);
  return recommendation ? Q(recommendation->Text) : QString();
}
