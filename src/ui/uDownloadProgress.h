#pragma once
// One download as the user follows it: a bar, the line "45% — 1,2 GB di 2,7 GB —
// 23,4 MB/s — 1 min 05 s rimanenti" beneath it and a button that stops this download
// only (the window's other work goes on): "Annulla", which throws away what has come,
// or "Pausa", which keeps it for the next download of the same file to go on from.

#include <QWidget>
#include <atomic>
#include <memory>

#include "core/uAsyncGuard.h"
#include "remote/uDownloadFile.h"

class QLabel;
class QProgressBar;
class QPushButton;

// What the button of a download does.
enum class TStopKind { Cancel, Pause };

class TDownloadProgress : public QWidget {
  Q_OBJECT

 public:
  // The bar, the text line and the button get the object names given.
  TDownloadProgress(QWidget* parent, const char* barName, const char* textName,
                    const char* stopName, TStopKind kind);

  QProgressBar* Bar() const { return FBar; }
  QLabel* TextLine() const { return FText; }
  QPushButton* StopButton() const { return FStop; }

  // A new download begins: the bar at 0, the line empty, the button enabled. Returns
  // `base` (the window's callbacks for this bar) with the line fed from its progress (at
  // most 4 updates a second, only while `guard` lives) and the button added to its cancel
  // test. With "Pausa" the cancel test throws EPaused (remote/uModelDownload.h) when the
  // button or the window stops the download: what has come stays on disk.
  TWorkCallbacks Start(const TAsyncGuardPtr& guard, TWorkCallbacks base);
  // The download ended: the button disabled; one that did not succeed (stopped or
  // failed) leaves the bar and the line empty.
  void Finish(bool succeeded);
  // Empties the bar and the line of a download that has ended; nothing while one runs.
  void Clear();
  bool Running() const { return FState != nullptr; }

 private:
  struct TState;

  void StopClick();

  TStopKind FKind;
  QProgressBar* FBar;
  QLabel* FText;
  QPushButton* FStop;
  // Shared with the running download's callbacks; null when none runs.
  std::shared_ptr<TState> FState;
};
