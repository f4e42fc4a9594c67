#pragma once
// One download as the user follows it: a bar, the line "45% — 1,2 GB di 2,7 GB —
// 23,4 MB/s — 1 min 05 s rimanenti" beneath it and an "Annulla" button that stops this
// download only (the window's other work goes on).

#include <QWidget>
#include <atomic>
#include <memory>

#include "core/uAsyncGuard.h"
#include "remote/uDownloadFile.h"

class QLabel;
class QProgressBar;
class QPushButton;

class TDownloadProgress : public QWidget {
  Q_OBJECT

 public:
  // The bar, the text line and the button get the object names given.
  TDownloadProgress(QWidget* parent, const char* barName, const char* textName,
                    const char* cancelName);

  QProgressBar* Bar() const { return FBar; }
  QLabel* TextLine() const { return FText; }
  QPushButton* CancelButton() const { return FCancel; }

  // A new download begins: the bar at 0, the line empty, "Annulla" enabled. Returns
  // `base` (the window's callbacks for this bar) with the line fed from its progress (at
  // most 4 updates a second, only while `guard` lives) and with "Annulla" added to its
  // cancel test.
  TWorkCallbacks Start(const TAsyncGuardPtr& guard, TWorkCallbacks base);
  // The download ended: "Annulla" disabled; a cancelled or failed one clears the line.
  void Finish(bool succeeded);
  bool Running() const { return FState != nullptr; }

 private:
  struct TState;

  void CancelClick();

  QProgressBar* FBar;
  QLabel* FText;
  QPushButton* FCancel;
  // Shared with the running download's callbacks; null when none runs.
  std::shared_ptr<TState> FState;
};
