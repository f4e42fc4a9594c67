/*
 * Runs an engine executable with --list-devices in its own folder under a time limit, reads the
 * lines after the "Available devices:" heading into devices, and turns the result into an Italian
 * summary or a warning. ParseDeviceLine feeds ParseDeviceList, which QueryEngineDevices applies to
 * the child's output; DevicesText and NoGpuSeenWarning only read the resulting TDeviceQuery.
 * TEngineDeviceCache keys results by EngineBuildKey and keeps every answer, failures included, in
 * one map under one mutex.
 */
#include "server/uEngineDevices.h"

#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "core/uByteSize.h"
#include "core/uRegex.h"
#include "core/uText.h"
#include "discovery/uHardwareDetect.h"
#include "platform/uTimedRun.h"
#include "remote/uEngineBuildCache.h"

namespace {

constexpr int64_t kMiB = 1048576;

// Sizes arrive in MiB and the formatter takes bytes: 16384 MiB becomes 17179869184 bytes.
std::string Size(int64_t mib) { return FormatByteSizeRound(mib * kMiB); }

// "RPC[10.0.0.2:50052]" -> "10.0.0.2:50052"; empty for other names.
std::string BracketedEndpoint(const std::string& name) {
  if (!name.starts_with("RPC[") || !name.ends_with("]")) return {};
  // Drops the four-character prefix and the closing bracket: "RPC[h:p]" (8 characters) gives
  // substr(4, 3), which is "h:p".
  return name.substr(4, name.size() - 5);
}

bool IsNumberedRpc(const std::string& name) {
  // Only "RPC" followed by at least one digit and nothing else: "RPC0" and "RPC12" match, while
  // "RPC" and "RPC0a" do not.
  return name.size() > 3 && name.starts_with("RPC") &&
         name.find_first_not_of("0123456789", 3) == std::string::npos;
}

}  // namespace

std::optional<TEngineDevice> ParseDeviceLine(const std::string& line) {
  // Numbers are capped at 15 digits, so the std::stoll calls below cannot overflow. The lazy
  // description stops before the blanks that precede the parenthesis.
  static const TRegex kLine(
      R"(^\s*(\S+):\s+(.*?)\s*\((\d{1,15}) MiB,\s*(\d{1,15}) MiB free\)\s*$)");
  std::vector<std::string> groups;
  std::string text = line;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (!kLine.Search(text, groups)) return std::nullopt;
  TEngineDevice device;
  device.Name = groups[1];
  device.Description = groups[2];
  device.TotalMiB = std::stoll(groups[3]);
  device.FreeMiB = std::stoll(groups[4]);
  device.Endpoint = BracketedEndpoint(device.Name);
  // In the older numbered worker form "RPC0: h:p (...)", the worker's address is the description.
  if (device.Endpoint.empty() && IsNumberedRpc(device.Name)) device.Endpoint = device.Description;
  return device;
}

std::optional<std::vector<TEngineDevice>> ParseDeviceList(const std::string& output) {
  std::istringstream in(output);
  std::string line;
  bool heading = false;
  std::vector<TEngineDevice> devices;
  while (std::getline(in, line)) {
    if (!heading) {
      // Lines before the heading, and the heading itself, are skipped. Trim lets indentation or a
      // CR around it pass.
      heading = Trim(line) == "Available devices:";
      continue;
    }
    if (auto device = ParseDeviceLine(line)) devices.push_back(std::move(*device));
  }
  // A missing heading is kept apart from an empty list: an empty list means the engine answered
  // and sees only the CPU.
  if (!heading) return std::nullopt;
  return devices;
}

TDeviceQuery QueryEngineDevices(const std::string& exePath, std::chrono::milliseconds limit) {
  TDeviceQuery query;
  TSpawnRequest request;
  request.Argv = {exePath, "--list-devices"};
  request.WorkDir = std::filesystem::path(exePath).parent_path().string();
  const TTimedRunResult run = RunWithTimeLimit(request, limit);
  if (run.SpawnError != 0) {
    query.Problem = "il motore non si avvia (" + std::string(std::strerror(run.SpawnError)) + ")";
  } else if (run.TimedOut) {
    query.Problem = "il motore non ha risposto in tempo";
  } else if (auto devices = ParseDeviceList(run.Output)) {
    query.Listed = true;
    query.Devices = std::move(*devices);
  } else if (run.ExitCode && *run.ExitCode != 0) {
    query.Problem = "il motore è terminato con codice " + std::to_string(*run.ExitCode);
  } else if (run.Signal) {
    query.Problem = "il motore è terminato dal segnale " + std::to_string(*run.Signal);
  } else {
    query.Problem = "il motore non ha elencato i dispositivi";
  }
  return query;
}

std::string DevicesText(const TDeviceQuery& query) {
  if (!query.Listed) return "Dispositivi: elenco non disponibile (" + query.Problem + ")";
  if (query.Devices.empty()) return "Dispositivi: nessuna GPU (solo CPU)";
  std::string text = "Dispositivi: ";
  for (std::size_t i = 0; i < query.Devices.size(); ++i) {
    const TEngineDevice& device = query.Devices[i];
    if (i > 0) text += "; ";
    text += device.Name + " — " + device.Description + ", " + Size(device.TotalMiB) + " (" +
            Size(device.FreeMiB) + " liberi)";
  }
  return text;
}

std::string NoGpuSeenWarning(TLlamaBackend backend, const TDeviceQuery& query,
                             const THardwareInfo& hardware, std::optional<int> rocmMajor) {
  if (backend == TLlamaBackend::lbCpu || !query.Listed) return {};
  // Any local device means a GPU is seen. RPC workers do not count as this PC's GPUs.
  for (const TEngineDevice& device : query.Devices)
    if (!device.IsRpc()) return {};
  const bool amd = hardware.HasGpuOf(TGpuVendor::Amd);
  const bool intel = hardware.HasGpuOf(TGpuVendor::Intel);
  // Without any GPU in the hardware information there is nothing to explain.
  if (hardware.Gpus.empty() && !hardware.HasNvidiaGpu) return {};
  const std::string name = BackendDisplayName(backend);
  const std::string start = "Il motore " + name + " non vede alcuna GPU, ma questo PC ne ha: ";
  switch (backend) {
    case TLlamaBackend::lbVulkan:
      return start +
             "probabilmente manca il driver Vulkan della scheda (per AMD e Intel il pacchetto "
             "mesa-vulkan-drivers, per NVIDIA il driver NVIDIA).";
    case TLlamaBackend::lbCuda:
      return start + "probabilmente manca il driver NVIDIA o il runtime CUDA.";
    case TLlamaBackend::lbRocm:
      if (!amd) return "Il motore ROCm funziona solo con GPU AMD: questo PC non ne ha.";
      // With rocmMajor 6, the message names "libamdhip64.so.6"; without a known major, it names
      // the bare library.
      if (!HasRocmRuntime(hardware.Runtimes, rocmMajor))
        return start + "manca il runtime ROCm" +
               (rocmMajor ? " " + std::to_string(*rocmMajor) + " (libamdhip64.so." +
                                std::to_string(*rocmMajor) + ")"
                          : std::string(" (libamdhip64.so)")) +
               ".";
      // The runtime is present and an AMD GPU exists, yet none is listed, so the GPU model is the
      // cause left.
      return "Il motore ROCm non vede la GPU AMD: il suo modello non è tra quelli per cui questa "
             "build di ROCm è stata compilata. Usa il backend Vulkan.";
    case TLlamaBackend::lbOpenVino:
      if (!intel) return "Il motore OpenVINO funziona con GPU Intel: questo PC non ne ha.";
      if (!HasOpenVinoRuntime(hardware.Runtimes))
        return start + "manca il runtime OpenVINO (libopenvino) o libtbb12.";
      return start +
             "probabilmente manca il driver di calcolo Intel (intel-opencl-icd o Level Zero).";
    case TLlamaBackend::lbCpu: break;
  }
  return {};
}

std::optional<TDeviceQuery> TEngineDeviceCache::Known(const std::string& exePath) {
  const std::string key = EngineBuildKey(exePath);
  // Not held while an engine runs for another ask: try, and say "not yet" when busy.
  const std::unique_lock guard(FLock, std::try_to_lock);
  // Busy means another call holds the lock, possibly while running an engine, so "not yet" is
  // answered instead of waiting.
  if (!guard.owns_lock()) return std::nullopt;
  if (const auto known = FKnown.find(key); known != FKnown.end()) return known->second;
  return std::nullopt;
}

TDeviceQuery TEngineDeviceCache::Devices(const std::string& exePath) {
  const std::string key = EngineBuildKey(exePath);
  // Held while the engine runs: two asks close together run it once.
  const std::lock_guard guard(FLock);
  if (const auto known = FKnown.find(key); known != FKnown.end()) return known->second;
  // Whatever it answered, as --version's answer is kept: the same build answers the same.
  return FKnown[key] = QueryEngineDevices(exePath, FLimit);
}
