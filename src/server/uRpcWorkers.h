#pragma once
// Using other PCs' memory: the list of their RPC workers, the check of each ("Verifica"),
// what the server's command line gets from them, and the watch while the server runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uAsyncGuard.h"
#include "core/uRpcSettings.h"
#include "server/uEngineDevices.h"

class TUiTicker;

enum class TRpcWorkerStatus {
  Ready,         // answered with its memory
  Unreachable,   // no connection within the limit (off, wrong address, firewall)
  NotRpc,        // something answers there, but not an RPC worker of the engine
  OtherVersion,  // an RPC worker of another engine build: the handshake refused it
  NotChecked,    // reachable, but not asked (our running server uses it)
};

struct TRpcWorkerCheck {
  TRpcWorkerAddress Address;
  TRpcWorkerStatus Status = TRpcWorkerStatus::Unreachable;
  int64_t TotalMiB = 0;
  int64_t FreeMiB = 0;
  std::string Detail;  // the worker's version on a mismatch, the engine's line otherwise
};

struct TRpcVerifyOptions {
  // The engine that asks the workers for their memory (llama-server of this PC).
  std::string ServerExe;
  // This PC's engine build, named when a worker runs another one.
  std::string ThisBuild;
  // A server of ours runs with these workers: a worker serves one client at a time, and
  // a listing that gives up on a busy worker can kill it, so only the connection is tried.
  bool InUseByServer = false;
  std::chrono::milliseconds ConnectLimit{1000};
  std::chrono::milliseconds ListLimit{1500};
};

// Checks every worker at once, each on a counted worker of its own: a TCP connection
// first (a dead worker makes the engine abort), then `<server> --rpc <worker>
// --list-devices` within the limit. Blocks until all are done: call it off the UI thread.
std::vector<TRpcWorkerCheck> VerifyRpcWorkers(const std::vector<TRpcWorkerAddress>& workers,
                                              const TRpcVerifyOptions& options);

// "24 GB, 23,2 GB liberi", "non raggiungibile", ... for the worker's line in the window.
std::string RpcWorkerCheckText(const TRpcWorkerCheck& check, const std::string& thisBuild = {});

// The server's options for the ticked workers: "--rpc h1:p1,h2:p2" and a "--tensor-split"
// in proportion to the free memory of this PC's devices and then the workers, in the
// engine's order (local GPUs, then the workers as --rpc names them). Empty without
// ticked workers.
std::vector<std::string> RpcServerArguments(const std::vector<TRpcWorkerAddress>& workers,
                                            const std::vector<TEngineDevice>& localDevices,
                                            const std::vector<TRpcWorkerCheck>& checks);

// The workers a server's options name after "--rpc" (RpcServerArguments' list).
std::vector<TRpcWorkerAddress> RpcWorkersOf(const std::vector<std::string>& serverArguments);

// Free memory of the ticked workers that answered, in bytes: what the fit markers add.
int64_t RpcWorkersFreeBytes(const std::vector<TRpcWorkerCheck>& checks);

// While the server runs: a bare connection to each ticked worker every `interval`
// (connect and close, harmless to a worker), and a warning line as soon as one stops
// answering ("Il PC remoto 192.168.1.7:50052 non risponde"), once per outage. UI thread.
class TRpcWatch {
 public:
  TRpcWatch(std::vector<TRpcWorkerAddress> workers, std::function<void(const std::string&)> warn,
            std::chrono::milliseconds interval = std::chrono::seconds(5));
  TRpcWatch(const TRpcWatch&) = delete;
  TRpcWatch& operator=(const TRpcWatch&) = delete;
  ~TRpcWatch();

 private:
  void Tick();

  std::vector<TRpcWorkerAddress> FWorkers;
  std::vector<bool> FSilent;  // per worker: already said not to answer
  std::function<void(const std::string&)> FWarn;
  TAsyncGuardPtr FGuard;
  std::unique_ptr<TUiTicker> FTicker;
  bool FChecking = false;
};

// The worker an ended server's last lines name, with the cause in Italian; empty when they
// name none. For a server that ended with code 134 (or SIGABRT) while using workers.
std::string RpcExitDiagnosis(const std::vector<std::string>& lastLines,
                             const std::vector<TRpcWorkerAddress>& workers);
