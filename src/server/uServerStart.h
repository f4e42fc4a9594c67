#pragma once
// A server start from the moment the user asks until the server is ready, stopped or
// explained: the port check and its question, the spawn, the readiness probe and its
// cadence, the state the window shows and why a server ended. Everything runs on the UI
// thread; the window hands over a plan and keeps its controls and these events only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/uAsyncGuard.h"
#include "server/uServerDiagnosis.h"
#include "server/uServerPlan.h"
#include "server/uServerState.h"

class TLlamaProcess;
class TServerLogFile;
class TUiTicker;
struct TStartPortProbe;

struct TServerStartEvents {
  // The plan's host is not loopback: true when the user agrees (or agreed before) that
  // the server listens there. Without it, or on false, such a start is refused.
  std::function<bool(const std::string& host)> AllowNetwork;
  // The port of the plan is taken and `nextFree` is free: true to start there instead.
  std::function<bool(int32_t port, int32_t nextFree)> AskOtherPort;
  // The start goes on on `port`, which the user accepted in place of the planned one.
  std::function<void(int32_t port)> PortChanged;
  // The start was refused: `reason` for the user, empty when the log already says it.
  std::function<void(const std::string& reason)> Refused;
  // The state, whether a server runs or whether a start is pending changed.
  std::function<void()> Changed;
  // One line for the log: the server's output and the starter's own lines.
  std::function<void(const std::string& line)> Log;
  // The server ended by itself; its last lines have gone to Log before.
  std::function<void(const TExitReport& report)> Ended;
};

class TServerStarter {
 public:
  // Each run's output is also kept in a file under `logFolder`.
  TServerStarter(std::string logFolder, TServerStartEvents events);
  TServerStarter(const TServerStarter&) = delete;
  TServerStarter& operator=(const TServerStarter&) = delete;
  // Stops a running server; the answer of a pending port check is dropped.
  ~TServerStarter();

  // Begins a start. False, with nothing changed, while a start is pending or a server runs.
  bool Start(TServerPlan plan);
  // Ends the running server, as asked for (no explanation). A pending start is dropped.
  void Stop();

  const TServerState& State() const { return FState; }
  // A start is under way (port check, its question) or a server runs: another start is
  // refused.
  bool Busy() const { return FStarting || FRunning; }
  bool Running() const { return FRunning; }
  // The plan of the running (or last) start.
  const TServerPlan& Plan() const { return FPlan; }
  // How often the running server is probed and watched for an exit; zero when none is.
  std::chrono::milliseconds ProbeInterval() const;
  // The files the running server was started with; empty when none runs.
  std::vector<std::string> FilesInUse() const;
  // The running server's process id; 0 when none runs.
  int64_t ProcessId() const;

  // A line for the log (and the run's file while a server runs): the server's output
  // goes this way too.
  void Note(const std::string& line);
  // The run's file ("" before the first run).
  const std::string& LogFilePath() const;

 private:
  void ContinueStart(const TStartPortProbe& probe);
  void Spawn();
  void Refuse(const std::string& reason);
  void Tick();
  void EndedByItself();
  void StopTicking();
  void SetTickInterval();

  TServerStartEvents FEvents;
  std::unique_ptr<TServerLogFile> FLogFile;
  std::unique_ptr<TLlamaProcess> FProcess;
  std::unique_ptr<TUiTicker> FTicker;
  std::chrono::milliseconds FTickInterval{0};
  TAsyncGuardPtr FGuard;
  TServerPlan FPlan;
  TServerState FState;
  bool FRunning = false;
  bool FStarting = false;
  bool FHealthPending = false;
  // Counts starts, so a check or probe answer is matched with the start it was made for.
  int FRunNumber = 0;
};
