#include "ui/uLogView.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace {

// How long lines are gathered before they are shown.
constexpr int kFlushDelay = 30;  // ms
// A flood outruns the view: each turn shows lines for about this long, in pieces, and the
// rest follows after input and painting had their turn.
constexpr auto kFlushBudget = std::chrono::milliseconds(8);
constexpr qsizetype kFlushPiece = 256;

}  // namespace

TLogView::TLogView(QWidget* parent, TLogLimits limits)
    : QPlainTextEdit(parent), FLimits(limits), FTimer(new QTimer(this)) {
  setObjectName("memLog");
  setReadOnly(true);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Server output reads best in columns, and unwrapped lines are far cheaper to lay out.
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setLineWrapMode(QPlainTextEdit::NoWrap);
  // A flooding server costs bounded memory; its whole output is in the log file.
  setMaximumBlockCount(FLimits.Lines);
  FTimer->setSingleShot(true);
  FTimer->setInterval(kFlushDelay);
  connect(FTimer, &QTimer::timeout, this, &TLogView::Flush);
}

void TLogView::Append(const QString& line) {
  if (line.size() > FLimits.LineLength)
    FPending << line.left(FLimits.LineLength) +
                    QString::fromUtf8(" … (riga di %1 caratteri, intera nel file di log)")
                        .arg(line.size());
  else
    FPending << line;
  // Lines the view would drop before showing them are kept only in the file.
  if (FPending.size() >= 2 * FLimits.Lines) FPending.remove(0, FPending.size() - FLimits.Lines);
  if (!FTimer->isActive()) FTimer->start(kFlushDelay);
}

void TLogView::AppendLines(const QStringList& batch) {
  // Of a batch larger than the characters' cap by itself, only its newest lines fit.
  qsizetype first = batch.size();
  qsizetype incoming = 0;
  while (first > 0 && incoming + batch[first - 1].size() + 1 <= FLimits.Characters)
    incoming += batch[--first].size() + 1;
  const QStringList lines = first == 0 ? batch : batch.mid(first);
  if (first > 0) FDropped = true;
  // Room is made first, in one removal: the document's own cap drops lines one cursor
  // step at a time, laying out each line it drops (most of a flood's cost).
  QTextDocument* doc = document();
  int excess = doc->blockCount() + static_cast<int>(lines.size()) - FLimits.Lines;
  // Past the characters' cap, the oldest lines go until the new ones fit.
  qsizetype over = doc->characterCount() + incoming - FLimits.Characters;
  if (over > 0) {
    int blocks = 0;
    for (QTextBlock block = doc->firstBlock(); block.isValid() && over > 0;
         block = block.next(), ++blocks)
      over -= block.length();
    excess = std::max(excess, blocks);
  }
  if (excess > 0) {
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = bar->value() >= bar->maximum();
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    const QTextBlock firstKept = doc->findBlockByNumber(excess);
    cursor.setPosition(firstKept.isValid() ? firstKept.position() : doc->characterCount() - 1,
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.endEditBlock();
    FDropped = true;
    // A reader scrolled up keeps the lines he was reading in view.
    if (!atBottom) bar->setValue(std::max(0, bar->value() - excess));
  }
  appendPlainText(lines.join('\n'));
}

void TLogView::Flush() {
  FTimer->stop();
  if (FPending.isEmpty()) {
    emit caughtUp();
    return;
  }
  QScrollBar* bar = verticalScrollBar();
  // The view follows new lines only while the user has not scrolled up to read.
  const bool atBottom = bar->value() >= bar->maximum();
  // Lines past the cap would be dropped at once: only the file needs them.
  if (FPending.size() > FLimits.Lines) FPending.remove(0, FPending.size() - FLimits.Lines);
  const auto until = std::chrono::steady_clock::now() + kFlushBudget;
  qsizetype shown = 0;
  do {
    const qsizetype count = std::min(kFlushPiece, FPending.size() - shown);
    AppendLines(FPending.mid(shown, count));
    shown += count;
  } while (shown < FPending.size() && std::chrono::steady_clock::now() < until);
  FPending.remove(0, shown);
  // Lines were dropped at the top: the first kept line says where all of them are.
  if (FDropped && FDroppedNote) {
    const QString note = FDroppedNote();
    if (!note.isEmpty()) {
      QTextCursor cursor(document()->firstBlock());
      cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
      cursor.insertText(note);
    }
  }
  if (atBottom) bar->setValue(bar->maximum());
  // The rest in the next turn of the event loop.
  if (!FPending.isEmpty())
    FTimer->start(0);
  else
    emit caughtUp();
}
