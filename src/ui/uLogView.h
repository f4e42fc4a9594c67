#pragma once
// The server's log as the main window shows it: lines gathered for a moment and added in
// batches, at most a cap of them kept, a flood shown a piece per turn of the event loop
// so input and painting go on, and the view following new lines only while the reader
// has not scrolled up.

#include <QPlainTextEdit>
#include <QStringList>
#include <functional>

class QTimer;

class TLogView : public QPlainTextEdit {
  Q_OBJECT

 public:
  // Lines the view keeps.
  static constexpr int kLineCap = 100000;

  explicit TLogView(QWidget* parent);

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

  QTimer* FTimer;
  QStringList FPending;
  std::function<QString()> FDroppedNote;
};
