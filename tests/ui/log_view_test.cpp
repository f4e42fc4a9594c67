// The log view: very long lines shown cut, the characters and lines it keeps bounded with
// the oldest going first, the note that points to the file, and the signal that it caught up.

#include <QSignalSpy>
#include <QTextBlock>
#include <QtTest>

#include "ui/uLogView.h"

class LogViewTest : public QObject {
  Q_OBJECT

 private:
  static QStringList Lines(const TLogView& view) { return view.toPlainText().split('\n'); }
  static void FlushAll(TLogView& view) {
    do view.Flush();
    while (view.HasPending());
  }

 private slots:
  void aLineWithoutEndIsShownCutAndSaysWhereTheRestIs() {
    TLogView view(nullptr, {.Lines = 1000, .Characters = 1 << 20, .LineLength = 100});
    view.Append(QString(1 << 20, 'x'));  // a megabyte of output without a line end
    view.Append("dopo");
    FlushAll(view);
    const QStringList lines = Lines(view);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith(QString(100, 'x') + QString::fromUtf8(" … (riga di 1048576")));
    QVERIFY(lines[0].size() < 200);
    QCOMPARE(lines[1], QString("dopo"));
  }

  void theCharactersKeptAreBoundedTheNewestStay() {
    TLogView view(nullptr, {.Lines = 100000, .Characters = 10000, .LineLength = 1000});
    view.SetDroppedLinesNote([] { return QString("(righe precedenti nel file di log: x)"); });
    for (int i = 0; i < 200; ++i)
      view.Append(QString("%1 ").arg(i, 4, 10, QChar('0')) + QString(500, 'y'));
    FlushAll(view);
    QVERIFY2(view.document()->characterCount() <= 10000,
             qPrintable(QString::number(view.document()->characterCount())));
    const QStringList lines = Lines(view);
    QVERIFY(lines.last().startsWith("0199 "));
    QCOMPARE(lines.first(), QString("(righe precedenti nel file di log: x)"));
  }

  void theLinesKeptAreBoundedAndCatchingUpIsSignalled() {
    TLogView view(nullptr, {.Lines = 50, .Characters = 1 << 20, .LineLength = 100});
    QSignalSpy caughtUp(&view, &TLogView::caughtUp);
    for (int i = 0; i < 120; ++i) view.Append(QString::number(i));
    QVERIFY(view.HasPending());
    FlushAll(view);
    QVERIFY(!view.HasPending());
    QVERIFY(caughtUp.count() >= 1);
    QVERIFY(view.blockCount() <= 50);
    QCOMPARE(Lines(view).last(), QString("119"));
    // Without a note, the oldest kept line stays as it is.
    QCOMPARE(Lines(view).first(), QString::number(120 - view.blockCount()));
  }
};

QTEST_MAIN(LogViewTest)
#include "log_view_test.moc"
