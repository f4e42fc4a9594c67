#pragma once
// What config.ini keeps of several PCs working together: the other PCs' workers this PC
// may use, and how this PC shares its own memory (address, port, threads, cache), with
// the addresses the user agreed to share on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TIniFile;

inline constexpr int32_t kDefaultRpcPort = 50052;

struct TRpcWorkerAddress {
  std::string Host;
  int32_t Port = kDefaultRpcPort;
  bool Used = true;  // ticked: the server is started with it

  // "host:port", as --rpc and the settings take it.
  std::string Text() const { return Host + ":" + std::to_string(Port); }
  bool operator==(const TRpcWorkerAddress&) const = default;
};

// "192.168.1.7:50052", "pc-studio" (the default port) or "[fe80::1]:50052"; nullopt for
// anything else (a host with spaces or option-like text, a port outside 1..65535).
std::optional<TRpcWorkerAddress> ParseRpcWorkerAddress(const std::string& text);

struct TRpcSettings {
  std::vector<TRpcWorkerAddress> Workers;
  std::string ShareHost = "127.0.0.1";
  int32_t SharePort = kDefaultRpcPort;
  int32_t ShareThreads = 0;  // 0: the worker's own choice
  bool ShareCache = false;
  // The addresses beyond loopback the user agreed to share this PC on.
  std::vector<std::string> ShareConsents;

  // Loopback, or an address the user agreed to.
  bool MayShareOn(const std::string& host) const;
  void AllowShare(const std::string& host);
  void WithdrawShare(const std::string& host);
  // Free memory of the ticked workers, for the fit markers: see RpcWorkersFreeBytes.
  std::vector<TRpcWorkerAddress> UsedWorkers() const;
};

// Reads the settings into `settings`; a bad value keeps the field and is named in the list.
std::vector<std::string> ReadRpcSettings(const TIniFile& ini, TRpcSettings& settings);
void WriteRpcSettings(TIniFile& ini, const TRpcSettings& settings);
