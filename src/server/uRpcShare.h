#pragma once
// Lending this PC's memory to another: the engine's RPC worker, started, watched and
// restarted. Its port is checked first (the worker exits with code 0 when it is taken),
// it ignores SIGPIPE (a client that vanishes mid-answer would kill it), and it counts as
// ready once its port accepts a connection, since its banner may wait in a pipe buffer.
// All calls and events on the UI thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/uAsyncGuard.h"

class TLlamaProcess;
class TUiTicker;

// The worker program's name: newer builds ship it as ggml-rpc-server, older ones as
// rpc-server.
inline constexpr const char* kRpcWorkerExe = "ggml-rpc-server";
inline constexpr const char* kOldRpcWorkerExe = "rpc-server";
// The worker program in an engine folder; "" when the engine has none.
std::string FindRpcWorker(const std::string& engineFolder);

struct TRpcShareOptions {
  std::string ExePath;
  std::string Host = "127.0.0.1";
  int32_t Port = 50052;
  int32_t Threads = 0;  // 0: the worker's own choice
  bool LocalCache = false;
  // The user agreed to share on this address; needed for any but a loopback one.
  bool NetworkConsent = false;
  // The waits before restarts after unexpected exits are 1, 2, 4, 8 and 16 of these.
  std::chrono::milliseconds BackoffUnit{1000};
  // How often the port is tried until it accepts.
  std::chrono::milliseconds ProbeInterval{100};
};

// The worker's argument list: -H, -p, then -t and -c when asked.
std::vector<std::string> RpcWorkerArguments(const TRpcShareOptions& options);

enum class TRpcShareState {
  Stopped,     // not shared (never started, stopped, or given up)
  Starting,    // started, its port not accepting yet
  Waiting,     // accepting, no client
  InUse,       // a client is connected
  Restarting,  // ended unexpectedly; started again after the wait
};

struct TRpcShareEvents {
  std::function<void()> Changed;
  std::function<void(const std::string& line)> Log;
};

class TRpcShare {
 public:
  static constexpr int kMaxExits = 5;
  static constexpr std::chrono::minutes kExitWindow{2};

  explicit TRpcShare(TRpcShareEvents events);
  TRpcShare(const TRpcShare&) = delete;
  TRpcShare& operator=(const TRpcShare&) = delete;
  // Stops the worker; no event after this.
  ~TRpcShare();

  // Starts sharing. False, with Error() saying why and nothing started, when the worker
  // program is missing, the address is not loopback and the user has not agreed, or the
  // port is taken or cannot be used.
  bool Start(const TRpcShareOptions& options);
  void Stop();

  TRpcShareState State() const { return FState; }
  // "Condiviso su 192.168.1.5:50052 — in attesa", "… — in uso da 192.168.1.7",
  // "Fermato".
  std::string StatusText() const;
  // Why the last start failed, or why sharing was given up (with the worker's last lines).
  const std::string& Error() const { return FError; }
  // The waits asked before each restart so far.
  const std::vector<std::chrono::milliseconds>& RestartWaits() const { return FRestartWaits; }

 private:
  bool Launch();
  void Tick();
  void OnLine(const std::string& line);
  void OnEnded();
  void SetState(TRpcShareState state);
  void Log(const std::string& line);

  TRpcShareEvents FEvents;
  TRpcShareOptions FOptions;
  std::unique_ptr<TLlamaProcess> FProcess;
  std::unique_ptr<TUiTicker> FTicker;
  TAsyncGuardPtr FGuard;
  TRpcShareState FState = TRpcShareState::Stopped;
  std::string FError;
  std::string FClient;  // who is connected, when known
  bool FProbing = false;
  bool FStopping = false;
  int FRun = 0;  // counts starts, so an answer about an earlier run is dropped
  int FBackoffStep = 0;
  std::chrono::steady_clock::time_point FStartedAt;
  std::chrono::steady_clock::time_point FRestartAt;
  std::deque<std::chrono::steady_clock::time_point> FExits;
  std::vector<std::chrono::milliseconds> FRestartWaits;
};
