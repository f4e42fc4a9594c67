#pragma once
// "Misura velocità": each installed engine's llama-bench on the selected model, in turn,
// with a progress line and "Annulla"; the prompt and generation speeds as a bar chart per
// backend, the earlier runs of the model selectable, and why a backend failed.

#include <QDialog>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/uSpeedMeasure.h"

class QBarCategoryAxis;
class QBarSeries;
class QBarSet;
class QChart;
class QChartView;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QValueAxis;

class TfrmSpeed : public QDialog {
  Q_OBJECT

 public:
  // `request` names the model, the engines, the GPU layers and the file the runs go to;
  // `runs` are those kept so far (of every model).
  TfrmSpeed(QWidget* parent, TSpeedRequest request, std::vector<TSpeedRun> runs);
  ~TfrmSpeed() override;

  // The runs kept so far, this window's new ones included.
  const std::vector<TSpeedRun>& Runs() const { return FRuns; }

 protected:
  void reject() override;

 private:
  void btnMeasureClick();
  void btnCancelClick();
  void ShowProgress();
  void MeasureDone(const TWorkerOutcome& outcome, const TSpeedOutcome& result);
  // The runs of this model in the list, newest first; `select` (an index in FRuns) chosen.
  void FillRuns(int select);
  void ShowRun(const TSpeedRun& run);
  void cmbRunsChange();

  TSpeedRequest FRequest;
  std::vector<TSpeedRun> FRuns;
  std::unique_ptr<TSpeedMeasure> FMeasure;
  QTimer* FElapsedTimer;
  std::chrono::steady_clock::time_point FStartedAt{};
  QString FCurrentStep;

  QLabel* lblSpeedModel;
  QPushButton* btnMeasure;
  QPushButton* btnCancelMeasure;
  QLabel* lblSpeedProgress;
  QComboBox* cmbSpeedRuns;
  QChartView* chvSpeed;
  QChart* FChart;
  QBarSeries* FBars;
  QBarSet* FPromptSet;
  QBarSet* FGenerationSet;
  QBarCategoryAxis* FBackendAxis;
  QValueAxis* FSpeedAxis;
  QPlainTextEdit* memSpeedDetails;
  QPushButton* btnCloseSpeed;
};

// The main window's recommendation from the measurements (for `modelPath` when it has
// some): empty when none applies to the engines installed under `binRoot`.
QString MeasuredRecommendation(const std::vector<TSpeedRun>& runs, const std::string& binRoot,
                               const std::string& modelPath);
