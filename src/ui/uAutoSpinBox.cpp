/*
 * A whole-number spin box whose minimum, kAutoValue, shows as "Auto", with real values from
 * `lowest` upward. Stepping snaps to multiples of the step, and stepping down from the lowest real
 * value falls to Auto. What is typed is checked and then corrected: a prefix of "Auto" or a
 * negative number ends as Auto, and a number between Auto and the lowest ends as the lowest.
 */
#include "ui/uAutoSpinBox.h"

#include <algorithm>

#include "server/uServerArguments.h"

namespace {

const QString kAutoText = QStringLiteral("Auto");

}  // namespace

TAutoSpinBox::TAutoSpinBox(QWidget* parent, int lowest, int highest, int step)
    : TIntSpinBox(parent), FLowest(lowest) {
  // The range starts at kAutoValue, not at `lowest`, so Qt shows the special text at the minimum;
  // stepBy, validate and fixup keep out the values in between.
  setRange(kAutoValue, highest);
  // A step of zero or less becomes 1, which also keeps stepBy's divisions from dividing by zero.
  setSingleStep(std::max(1, step));
  setSpecialValueText(kAutoText);
}

bool TAutoSpinBox::IsAutoText(const QString& text) const {
  return text.trimmed().compare(kAutoText, Qt::CaseInsensitive) == 0;
}

// With lowest 512 and step 256: up from Auto gives 512, then 768; down from 768 gives
// (767/256)*256 = 512, and down from 512 gives Auto and stops.
void TAutoSpinBox::stepBy(int steps) {
  const int step = singleStep();
  int target = value();
  for (; steps > 0; --steps) {
    if (target < FLowest)
      target = FLowest;
    else
      target = (target / step + 1) * step;  // the next multiple of the step
  }
  for (; steps < 0; ++steps) {
    if (target <= FLowest) {
      target = kAutoValue;
      break;
    }
    target = ((target - 1) / step) * step;  // the multiple of the step below
    if (target < FLowest) target = FLowest;
  }
  // selectAll lets the next keystroke replace the whole value.
  setValue(std::clamp(target, minimum(), maximum()));
  selectAll();
}

// This goes only by the range, so down stays enabled at FLowest (it leads to Auto) and is disabled
// only at Auto itself.
QAbstractSpinBox::StepEnabled TAutoSpinBox::stepEnabled() const {
  StepEnabled enabled = StepNone;
  if (value() > minimum()) enabled |= StepDownEnabled;
  if (value() < maximum()) enabled |= StepUpEnabled;
  return enabled;
}

QValidator::State TAutoSpinBox::validate(QString& input, int& pos) const {
  if (IsAutoText(input)) return QValidator::Acceptable;
  // The beginning of "Auto" is being typed.
  if (!input.trimmed().isEmpty() && kAutoText.startsWith(input.trimmed(), Qt::CaseInsensitive))
    return QValidator::Intermediate;
  const QValidator::State state = TIntSpinBox::validate(input, pos);
  if (state != QValidator::Acceptable) return state;
  // Between Auto and the lowest real value: corrected when editing ends.
  const int typed = input.trimmed().toInt();
  // "5" on the way to "512" stays typable as Intermediate instead of being refused.
  return typed > kAutoValue && typed < FLowest ? QValidator::Intermediate : QValidator::Acceptable;
}

void TAutoSpinBox::fixup(QString& input) const {
  const QString text = input.trimmed();
  if (IsAutoText(text) || (!text.isEmpty() && kAutoText.startsWith(text, Qt::CaseInsensitive))) {
    input = kAutoText;
    return;
  }
  bool ok = false;
  const qlonglong typed = text.toLongLong(&ok);
  // Any negative number means Auto, as in the settings file.
  if ((ok && typed < 0) || (!ok && text.startsWith('-'))) {
    input = kAutoText;
    return;
  }
  if (ok && typed < FLowest) {
    input = QString::number(FLowest);
    return;
  }
  TIntSpinBox::fixup(input);
}

int TAutoSpinBox::valueFromText(const QString& text) const {
  // "Auto" in any case, with spaces, must map before the base class tries it as a number.
  if (IsAutoText(text)) return kAutoValue;
  return TIntSpinBox::valueFromText(text);
}
