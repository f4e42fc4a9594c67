#pragma once
// What the download window lends its panels: the configuration and hardware detection it
// was opened with, the guard of its work, its log and the way a download's end is shown.
// The panels know the window only through this, so neither includes the other.

#include <QString>
#include <cstdint>
#include <optional>

#include "core/uAppConfig.h"
#include "core/uAsyncGuard.h"
#include "discovery/uHardwareDetect.h"
#include "remote/uDownloadFile.h"

class QProgressBar;
struct TWorkerOutcome;

class IDownloadContext {
 public:
  virtual ~IDownloadContext() = default;

  // Borrowed; null when the window has none.
  virtual TAppConfig* Config() const = 0;
  // The opener's detection; nothing while it still runs.
  virtual const std::optional<THardwareInfo>& Hardware() const = 0;
  // Free memory of the other PCs the server would use, and how many they are: the fit
  // markers count it like this PC's GPU memory.
  virtual int64_t RemoteFreeBytes() const { return 0; }
  virtual int RemotePcs() const { return 0; }
  // The guard of all the window's work: its end drops what the workers hand back.
  virtual const TAsyncGuardPtr& Guard() const = 0;
  // Appends "hh:nn:ss  text" to the log. UI thread only.
  virtual void Log(const QString& text) = 0;
  // The callbacks of a download that shows on `bar` and in the log.
  virtual TWorkCallbacks WorkCallbacks(QProgressBar* bar) = 0;
  // A download's end on its bar, in the log, and (done or failed) in a message.
  virtual void ShowDownloadEnd(const TWorkerOutcome& outcome, QProgressBar* bar,
                               const QString& done, const QString& cancelled,
                               const QString& errorPrefix) = 0;
};
