#pragma once
// A whole-number spin box that takes every keystroke of a whole number, even one outside its
// range or a leading '-', and brings the value back into its range when editing ends (focus
// lost or Enter), instead of refusing the key and leaving a number the user did not type.

#include <QSpinBox>

class TIntSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  explicit TIntSpinBox(QWidget* parent = nullptr);

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
  int valueFromText(const QString& text) const override;
};
