#pragma once
// The line under an engine's build: which devices it sees (its --list-devices, read off
// the UI thread once per executable), why it sees no GPU of this PC, and what runtime to
// install first when its backend needs one that is missing.

#include <QLabel>
#include <memory>
#include <optional>
#include <string>

#include "core/uAsyncGuard.h"
#include "core/uBackend.h"
#include "discovery/uHardwareDetect.h"

class TEngineDeviceCache;

// The one cache of both windows: each engine executable is asked once per session.
std::shared_ptr<TEngineDeviceCache> SharedEngineDeviceCache();

// The ROCm major the installed ROCm engine of `binFolder` was built for (from its
// record's archive name); nullopt without one. Reads files: worker threads only.
std::optional<int> InstalledRocmMajor(const std::string& binFolder);

class TEngineDevicesView : public QLabel {
  Q_OBJECT

 public:
  TEngineDevicesView(QWidget* parent, const char* name);
  ~TEngineDevicesView() override;

  // Shows what the engine `exePath` of `backend` sees; `hardware` (when detected) decides
  // the warnings. Hidden for an engine that is not there and needs no runtime.
  void Show(TLlamaBackend backend, const std::string& exePath,
            const std::optional<THardwareInfo>& hardware);

 private:
  TAsyncGuardPtr FGuard = NewAsyncGuard();
  std::shared_ptr<TEngineDeviceCache> FCache = SharedEngineDeviceCache();
  // Counts the asks, so only the newest one's answer is shown.
  int FAsk = 0;
};
