#include "ui/uEngineDevicesView.h"

#include <algorithm>

#include "core/uGuardedWork.h"
#include "platform/uPaths.h"
#include "remote/uEngineRecord.h"
#include "remote/uEngineStore.h"
#include "remote/uGitHubReleases.h"
#include "server/uEngineDevices.h"
#include "ui/uQtBridge.h"

namespace {

struct TDevicesAnswer {
  std::string Text;
  // Shown in red: the engine sees no GPU of this PC, or its runtime is missing.
  bool Warning = false;
};

}  // namespace

std::shared_ptr<TEngineDeviceCache> SharedEngineDeviceCache() {
  static const auto cache = std::make_shared<TEngineDeviceCache>();
  return cache;
}

std::optional<int> InstalledRocmMajor(const std::string& binFolder) {
  const auto record =
      ReadEngineRecord(TEngineStore(binFolder, TLlamaBackend::lbRocm).CurrentFolder());
  if (!record) return std::nullopt;
  return RuntimeMajorOf(record->AssetName, TLlamaBackend::lbRocm);
}

TEngineDevicesView::TEngineDevicesView(QWidget* parent, const char* name) : QLabel(parent) {
  setObjectName(name);
  setWordWrap(true);
  hide();
}

TEngineDevicesView::~TEngineDevicesView() { FGuard->Invalidate(); }

void TEngineDevicesView::Show(TLlamaBackend backend, const std::string& exePath,
                              const std::optional<THardwareInfo>& hardware) {
  const int ask = ++FAsk;
  // The CPU engine sees no GPU by design: nothing to say.
  if (backend == TLlamaBackend::lbCpu) {
    hide();
    return;
  }
  setText("Dispositivi: lettura in corso...");
  setStyleSheet(QString());
  RunGuarded<TDevicesAnswer>(
      FGuard,
      [backend, exePath, hardware, cache = FCache] {
        TDevicesAnswer answer;
        // The runtime the installed engine was built for, else any of its kind.
        const std::optional<int> rocmMajor =
            backend == TLlamaBackend::lbRocm
                ? RuntimeMajorOf(ReadEngineRecord(ExtractFilePath(exePath))
                                     .value_or(TEngineRecord{})
                                     .AssetName,
                                 backend)
                : std::nullopt;
        const std::string missing =
            hardware ? MissingRuntimeText(backend, hardware->Runtimes, rocmMajor) : std::string();
        if (!FileExists(exePath)) {
          answer.Text = missing;
          answer.Warning = !missing.empty();
          return answer;
        }
        const TDeviceQuery query = cache->Devices(exePath);
        answer.Text = DevicesText(query);
        const std::string warning =
            hardware ? NoGpuSeenWarning(backend, query, *hardware, rocmMajor) : std::string();
        // An engine that sees a GPU of this PC found its runtime, wherever it lies; the
        // warning names the missing runtime itself when that is the cause.
        const bool seesGpu =
            std::any_of(query.Devices.begin(), query.Devices.end(),
                        [](const TEngineDevice& device) { return !device.IsRpc(); });
        const std::string note = !warning.empty() ? warning : seesGpu ? std::string() : missing;
        if (!note.empty()) answer.Text += "\n" + note;
        answer.Warning = !note.empty();
        return answer;
      },
      [this, ask](const TWorkerOutcome& outcome, const TDevicesAnswer& answer) {
        if (ask != FAsk) return;  // a newer ask is on its way
        const QString text =
            outcome.Ok ? Q(answer.Text)
                       : "Dispositivi: elenco non disponibile (" + Q(outcome.ErrorMsg) + ")";
        setText(text);
        setStyleSheet(answer.Warning ? "color: #b00000;" : QString());
        setVisible(!text.isEmpty());
      });
}
