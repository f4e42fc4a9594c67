#pragma once
// The server's log as the main window shows it: lines gathered for a moment and added in
// batches, at most a cap of lines and of characters kept (a very long line shown cut), a
// flood shown a piece per turn of the event loop so input and painting go on, and the view
// following new lines only while the reader has not scrolled up. The log file keeps all.

#include <QPlainTextEdit>
#include <QStringList>
#include <functional>

class QTimer;

struct TLogLimits {
  // Lines the view keeps.
  int Lines = 100000;
  // Characters the view keeps in all: output without line ends must not grow it without
  // bound, nor make each line a costly layout.
  int Characters = 16 * 1024 * 1024;
  // Characters of one line shown; the rest is in the log file.
  int LineLength = 4096;
};

class TLogView : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TLogView(QWidget* parent) : TLogView(parent, TLogLimits()) {}
  TLogView(QWidget* parent, TLogLimits limits);

  // Gathers `line`; it shows within a moment, or at the next Flush.
  void Append(const QString& line);
  // Shows the lines gathered so far, for about a turn's budget; the rest follows shortly.
  void Flush();
  // Lines gathered and not shown yet.
  bool HasPending() const { return !FPending.isEmpty(); }
  // The first line once older lines were dropped, e.g. where all of them are kept.
  void SetDroppedLinesNote(std::function<QString()> note) { FDroppedNote = std::move(note); }

 signals:
  // A flush has shown every gathered line.
  void caughtUp();

 private:
  // Appends `lines`, first dropping the oldest ones past the cap.
  void AppendLines(const QStringList& lines);

  TLogLimits FLimits;
  QTimer* FTimer;
  QStringList FPending;
  // Lines were dropped at the top since the view was made.
  bool FDropped = false;
  std::function<QString()> FDroppedNote;
};
