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

TLogView::TLogView(QWidget* parent) : QPlainTextEdit(parent), FTimer(new QTimer(this)) {
  setObjectName("memLog");
  setReadOnly(true);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Server output reads best in columns, and unwrapped lines are far cheaper to lay out.
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setLineWrapMode(QPlainTextEdit::NoWrap);
  // A flooding server costs bounded memory; its whole output is in the log file.
  setMaximumBlockCount(kLineCap);
  FTimer->setSingleShot(true);
  FTimer->setInterval(kFlushDelay);
  connect(FTimer, &QTimer::timeout, this, &TLogView::Flush);
}

void TLogView::Append(const QString& line) {
  FPending << line;
  // Lines the view would drop before showing them are kept only in the file.
  if (FPending.size() >= 2 * kLineCap) FPending.remove(0, FPending.size() - kLineCap);
  if (!FTimer->isActive()) FTimer->start(kFlushDelay);
}

void TLogView::AppendLines(const QStringList& lines) {
  // Room is made first, in one removal: the document's own cap drops lines one cursor
  // step at a time, laying out each line it drops (most of a flood's cost).
  QTextDocument* doc = document();
  const int excess = doc->blockCount() + static_cast<int>(lines.size()) - kLineCap;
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
  if (FPending.size() > kLineCap) FPending.remove(0, FPending.size() - kLineCap);
  const auto until = std::chrono::steady_clock::now() + kFlushBudget;
  qsizetype shown = 0;
  do {
    const qsizetype count = std::min(kFlushPiece, FPending.size() - shown);
    AppendLines(FPending.mid(shown, count));
    shown += count;
  } while (shown < FPending.size() && std::chrono::steady_clock::now() < until);
  FPending.remove(0, shown);
  // Lines were dropped at the top: the first kept line says where all of them are.
  if (blockCount() >= kLineCap && FDroppedNote) {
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
