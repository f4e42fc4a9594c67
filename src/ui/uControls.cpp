/*
 * Creates Qt controls with an object name and each window's shared settings, lays them in rows,
 * and supplies a label that cuts its text, the logs' time format and a model fit's colour. Each
 * factory gives its widget a parent, which deletes it with itself. TElidedLabel keeps the whole
 * text in text() and paints only a cut copy. Its size hints are capped so a long text never widens
 * the window, and its tooltip is recomputed on each paint and resize.
 */
#include "ui/uControls.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

namespace {

// What a cut label asks for at most, in average characters: room for a short path.
constexpr int kElidedHintChars = 40;
// The least width a cut label asks for, in average characters.
constexpr int kElidedMinimumChars = 12;

}  // namespace

// 144 becomes 96, 18 becomes 12, 1320 becomes 880.
int Px(int value144) { return qRound(value144 * 96.0 / 144.0); }

void SetCharacterHeight(QWidget* window, int pixels) {
  QFont font = window->font();
  font.setPixelSize(pixels);
  window->setFont(font);
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  // Enter in a text field must not press some button of the window.
  b->setAutoDefault(false);
  return b;
}

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  return l;
}

QProgressBar* NewBar(QWidget* parent, const char* name) {
  auto* p = new QProgressBar(parent);
  p->setObjectName(name);
  p->setRange(0, 100);
  p->setValue(0);
  p->setTextVisible(false);
  return p;
}

QLineEdit* NewEdit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  return e;
}

QComboBox* NewCombo(QWidget* parent, const char* name) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  return c;
}

QGroupBox* NewGroup(QWidget* parent, const char* name, const QString& title) {
  auto* g = new QGroupBox(title, parent);
  g->setObjectName(name);
  // A layout built with the group as parent installs itself as the group's layout(), which callers
  // fill.
  new QVBoxLayout(g);
  return g;
}

QPlainTextEdit* NewLog(QWidget* parent) {
  auto* log = new QPlainTextEdit(parent);
  log->setObjectName("memLog");
  log->setReadOnly(true);
  log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  return log;
}

QHBoxLayout* AddRow(QBoxLayout* column, std::initializer_list<QWidget*> widgets,
                    QWidget* stretching) {
  auto* row = new QHBoxLayout;
  // A null entry and the `stretching` widget both take stretch factor 1 and share the slack
  // equally; the others get 0.
  for (QWidget* w : widgets)
    if (w)
      row->addWidget(w, w == stretching ? 1 : 0);
    else
      row->addStretch(1);
  // The column takes ownership of the new row.
  column->addLayout(row);
  return row;
}

TElidedLabel::TElidedLabel(QWidget* parent, const char* name, const QString& text,
                           Qt::TextElideMode mode)
    : QLabel(text, parent), FMode(mode) {
  setObjectName(name);
  setWordWrap(false);
  // Fixed height: the label stays one line tall whatever its text.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize TElidedLabel::sizeHint() const {
  const QSize full = QLabel::sizeHint();
  // With an average character of 7 px, the hint is at most 280 px wide and the minimum at most 84
  // px; shorter texts ask for their own width.
  return {std::min(full.width(), fontMetrics().averageCharWidth() * kElidedHintChars),
          full.height()};
}

QSize TElidedLabel::minimumSizeHint() const {
  const QSize full = QLabel::minimumSizeHint();
  return {std::min(full.width(), fontMetrics().averageCharWidth() * kElidedMinimumChars),
          full.height()};
}

QString TElidedLabel::ShownText() const {
  const int room = contentsRect().width() - 2 * margin() - 2 * indent();
  // A negative room, when the label is narrower than its margins, is treated as zero width.
  return fontMetrics().elidedText(text(), FMode, std::max(room, 0));
}

bool TElidedLabel::IsElided() const { return ShownText() != text(); }

// FTipFor remembers the tip this label last set. When the current tooltip differs from it, someone
// else set that tooltip, and it is kept. When the text fits again, the tip becomes empty and the
// label's own tooltip is cleared.
void TElidedLabel::UpdateTip() {
  const QString tip = IsElided() ? text() : QString();
  if (tip == FTipFor) return;
  // Only a tooltip this label gave itself is replaced.
  if (toolTip() == FTipFor) setToolTip(tip);
  FTipFor = tip;
}

void TElidedLabel::paintEvent(QPaintEvent* event) {
  // The text may have changed since the last resize: the tooltip follows it here.
  UpdateTip();
  const QString shown = ShownText();
  // Only the cut text is painted by hand, since QLabel would draw the whole text.
  if (shown == text()) {
    // Whole text: the label's own painting, with its selection if it has one.
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  // The cut text keeps the label's alignment (mirrored for right-to-left layouts), palette,
  // enabled look and text colour role.
  style()->drawItemText(&painter, contentsRect(),
                        QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), shown, foregroundRole());
}

void TElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // A new width can cut or uncut the text, so the tooltip is checked again.
  UpdateTip();
}

const QString& LogTimeFormat() {
  // Computed once from the system locale's long time format. The first character after the run of
  // hour letters becomes the separator if it is punctuation other than a quote, which would start
  // literal text. "HH:mm:ss" gives ':' and "h.mm.ss" gives '.'; with no hour letter it stays ':'.
  // Hours are always two-digit 24-hour.
  static const QString format = [] {
    const QString pattern = QLocale::system().timeFormat(QLocale::LongFormat);
    QChar separator = ':';
    qsizetype i = 0;
    while (i < pattern.size() && pattern[i] != 'h' && pattern[i] != 'H') ++i;
    while (i < pattern.size() && (pattern[i] == 'h' || pattern[i] == 'H')) ++i;
    if (i < pattern.size() && pattern[i].isPunct() && pattern[i] != '\'') separator = pattern[i];
    return QString("hh%1mm%1ss").arg(separator);
  }();
  return format;
}

QColor FitColour(TFitKind kind) {
  switch (kind) {
    case TFitKind::InVram: return QColor("#1b7f1b");
    case TFitKind::Partial: return QColor("#b36b00");
    case TFitKind::CpuOnly: return QColor("#1f5fa8");
    case TFitKind::TooBig: break;
  }
  // TooBig, and any value outside the listed cases, is red.
  return QColor("#c62828");
}
