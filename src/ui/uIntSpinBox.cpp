#include "ui/uIntSpinBox.h"

#include <algorithm>

namespace {

// The digits of a whole number: optional sign, then digits only.
bool IsWholeNumberText(const QString& text) {
  qsizetype i = (text.startsWith('-') || text.startsWith('+')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

TIntSpinBox::TIntSpinBox(QWidget* parent) : QSpinBox(parent) {
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
}

QValidator::State TIntSpinBox::validate(QString& input, int&) const {
  const QString text = input.trimmed();
  if (text.isEmpty() || text == "-" || text == "+") return QValidator::Intermediate;
  if (!IsWholeNumberText(text)) return QValidator::Invalid;
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  // Too many digits for any range, or outside this one: kept while typing, corrected by fixup.
  if (!ok || value < minimum() || value > maximum()) return QValidator::Intermediate;
  return QValidator::Acceptable;
}

void TIntSpinBox::fixup(QString& input) const {
  const QString text = input.trimmed();
  if (!IsWholeNumberText(text)) {
    input = QString::number(minimum());
    return;
  }
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  // A number too long to read lies beyond every bound on the side of its sign.
  const bool below = ok ? value < minimum() : text.startsWith('-');
  const bool above = ok ? value > maximum() : !below;
  if (below)
    input = QString::number(minimum());
  else if (above)
    input = QString::number(maximum());
}

int TIntSpinBox::valueFromText(const QString& text) const {
  // Reached only with text that validate() accepts: a whole number within the range.
  return static_cast<int>(std::clamp<qlonglong>(text.trimmed().toLongLong(), minimum(), maximum()));
}
