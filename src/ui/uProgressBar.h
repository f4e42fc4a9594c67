#pragma once
// Progress bars fed from worker threads through the UI queue.

#include "core/uAsyncGuard.h"
#include "remote/uDownloadFile.h"

class QProgressBar;

// A progress callable for `bar`, callable from any thread: it hands at most one update
// per whole percent to the UI thread, and switches the bar to the busy style once when
// the length is not declared. Updates are dropped once `guard` is no longer alive.
TProgressProc MakeThrottledProgress(const TAsyncGuardPtr& guard, QProgressBar* bar);
// Hands one update (normal style, position `pct`) of `bar` to the UI thread.
void QueueProgress(const TAsyncGuardPtr& guard, QProgressBar* bar, int pct);

// Back to the normal style (a range of 0..100) when the bar shows the busy style.
void SetBarNormal(QProgressBar* bar);
// The busy style: an endlessly moving bar without position.
void SetBarMarquee(QProgressBar* bar);
