#pragma once
// A whole-number spin box with an "Auto" value below its lowest real number: shown as
// "Auto", read as kAutoValue (-1), so llama-server decides that parameter itself.

#include "ui/uIntSpinBox.h"

class TAutoSpinBox : public TIntSpinBox {
  Q_OBJECT

 public:
  // Real values `lowest`..`highest`; stepping moves to multiples of `step`.
  TAutoSpinBox(QWidget* parent, int lowest, int highest, int step = 1);

  void stepBy(int steps) override;

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  int valueFromText(const QString& text) const override;
  StepEnabled stepEnabled() const override;

 private:
  bool IsAutoText(const QString& text) const;

  int FLowest;
};
