#pragma once
// What an engine build sees: `llama-server --list-devices` run once per executable, its
// device lines read, and in plain words what it means when it sees no GPU of this PC.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/uBackend.h"

struct THardwareInfo;

struct TEngineDevice {
  std::string Name;         // "Vulkan0", "ROCm0", "RPC0", "RPC[10.0.0.2:50052]"
  std::string Description;  // "AMD Radeon RX 7800 XT"; for a worker as printed
  int64_t TotalMiB = 0;
  int64_t FreeMiB = 0;
  // "host:port" of an RPC worker; empty for the PC's own devices.
  std::string Endpoint;

  bool IsRpc() const { return !Endpoint.empty(); }
};

// One device line: "  <name>: <desc> (<total> MiB, <free> MiB free)", also the older
// worker form "  RPC[<host:port>]: RPC[<host:port>] (...)" and "RPC0: h:p (...)".
// Nullopt for any other line.
std::optional<TEngineDevice> ParseDeviceLine(const std::string& line);

// The device lines after "Available devices:" (lines of other shapes around them are
// passed over); nullopt when the output has no such heading.
std::optional<std::vector<TEngineDevice>> ParseDeviceList(const std::string& output);

struct TDeviceQuery {
  // The engine answered with a list (which may be empty).
  bool Listed = false;
  std::vector<TEngineDevice> Devices;
  // Why there is no list, in Italian; empty when Listed.
  std::string Problem;
};

// How long an engine gets to list its devices (GPU drivers can be slow to start).
inline constexpr std::chrono::milliseconds kDeviceListLimit{20000};

// Runs `<exePath> --list-devices` in the executable's folder, at most `limit`.
TDeviceQuery QueryEngineDevices(const std::string& exePath,
                                std::chrono::milliseconds limit = kDeviceListLimit);

// "Dispositivi: Vulkan0 — AMD Radeon RX 7800 XT, 16 GB (15,4 GB liberi)", several joined
// by "; "; "Dispositivi: nessuna GPU (solo CPU)"; or why the list is unknown.
std::string DevicesText(const TDeviceQuery& query);

// A plain Italian warning when the engine of `backend` sees no GPU though this PC has one,
// with the likely cause for the backend (driver or runtime missing, or a GPU model the
// ROCm build was not made for); empty when there is nothing to say. `rocmMajor` is the
// ROCm version the engine needs, when known.
std::string NoGpuSeenWarning(TLlamaBackend backend, const TDeviceQuery& query,
                             const THardwareInfo& hardware, std::optional<int> rocmMajor);

// Each executable (by path, size and time of change) asked once, whatever it answered,
// also when two threads ask at the same time. Safe to share between threads.
class TEngineDeviceCache {
 public:
  explicit TEngineDeviceCache(std::chrono::milliseconds limit = kDeviceListLimit) : FLimit(limit) {}
  // May run the engine (up to the limit): call it off the UI thread.
  TDeviceQuery Devices(const std::string& exePath);
  // What the executable answered already, without running it; nothing when not yet asked.
  std::optional<TDeviceQuery> Known(const std::string& exePath);

 private:
  std::chrono::milliseconds FLimit;
  std::mutex FLock;
  std::map<std::string, TDeviceQuery> FKnown;
};
