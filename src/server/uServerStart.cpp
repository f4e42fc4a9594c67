#include "server/uServerStart.h"

#include <optional>
#include <utility>

#include "core/uGuardedWork.h"
#include "core/uServerLogFile.h"
#include "core/uUiTicker.h"
#include "platform/uPortCheck.h"
#include "server/uHealthProbe.h"
#include "server/uLlamaProcess.h"
#include "server/uRpcWorkers.h"
#include "server/uServerAccess.h"

// The port check before a start, and the port to offer when it is taken.
struct TStartPortProbe {
  TPortCheck Check;
  std::optional<int32_t> NextFree;
};

namespace {

// A host that needs no name lookup: an address typed as numbers, loopback by name, or a
// Unix socket path. Its port check is a quick bind, done at once.
bool IsLiteralHost(const std::string& host) {
  if (host == "localhost" || host.ends_with(".sock")) return true;
  if (host.empty()) return false;
  const bool v6 = host.find(':') != std::string::npos;
  for (const char c : host) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(digit || c == '.' || (v6 && (hex || c == ':' || c == '[' || c == ']')))) return false;
  }
  return true;
}

TStartPortProbe ProbePort(const std::string& host, int32_t port) {
  TStartPortProbe probe{CheckPort(host, port), std::nullopt};
  if (probe.Check.Status == TPortStatus::Taken && port < 65535)
    probe.NextFree = NextFreePort(host, port + 1);
  return probe;
}

}  // namespace

TServerStarter::TServerStarter(std::string logFolder, TServerStartEvents events)
    : FEvents(std::move(events)),
      FLogFile(std::make_unique<TServerLogFile>(std::move(logFolder))),
      FProcess(std::make_unique<TLlamaProcess>()),
      FGuard(NewAsyncGuard()) {
  FProcess->SetOnLog([this](TLlamaProcess&, const std::string& line) { Note(line); });
  FProcess->SetOnStateChange([this](TLlamaProcess&, bool running) {
    FRunning = running;
    if (FEvents.Changed) FEvents.Changed();
  });
}

TServerStarter::~TServerStarter() {
  // No event reaches an owner that is going away.
  FEvents = {};
  FGuard->Invalidate();
  StopTicking();
  // The last lines still reach the log and the file; no event after this.
  FProcess->Stop();
  FLogFile->EndRun();
  FProcess.reset();
}

bool TServerStarter::Start(TServerPlan plan) {
  if (Busy()) return false;
  FPlan = std::move(plan);
  const int run = ++FRunNumber;
  FStarting = true;
  FState.StartRequested(FPlan.Params.Host, FPlan.Params.Port);
  const std::string host = FPlan.Params.Host;
  const int32_t port = FPlan.Params.Port;
  if (IsLiteralHost(host)) {
    if (FEvents.Changed) FEvents.Changed();
    ContinueStart(ProbePort(host, port));
    return true;
  }
  // A name lookup can take seconds: the window answers meanwhile.
  if (FEvents.Changed) FEvents.Changed();
  RunGuarded<TStartPortProbe>(
      FGuard, [host, port] { return ProbePort(host, port); },
      [this, run](const TWorkerOutcome& outcome, const TStartPortProbe& probe) {
        // A stop in the meantime dropped this start.
        if (run != FRunNumber || !FStarting) return;
        if (!outcome.Ok) {
          Refuse("Controllo della porta non riuscito: " + outcome.ErrorMsg);
          return;
        }
        ContinueStart(probe);
      });
  return true;
}

void TServerStarter::ContinueStart(const TStartPortProbe& probe) {
  const int32_t port = FPlan.Params.Port;
  if (probe.Check.Status == TPortStatus::Taken && probe.NextFree) {
    if (!FEvents.AskOtherPort || !FEvents.AskOtherPort(port, *probe.NextFree)) {
      Refuse({});
      return;
    }
    FPlan.Params.Port = *probe.NextFree;
    if (FEvents.PortChanged) FEvents.PortChanged(FPlan.Params.Port);
    FState.StartRequested(FPlan.Params.Host, FPlan.Params.Port);
  } else if (probe.Check.Status != TPortStatus::Free) {
    Refuse(PortCheckMessage(probe.Check, FPlan.Params.Host, port));
    return;
  }
  // Listening beyond this machine is the user's decision, asked once the address is
  // known to be one the server can have.
  const std::string& host = FPlan.Params.Host;
  if (!IsLoopbackHost(host)) {
    const int run = FRunNumber;
    const bool allowed = FEvents.AllowNetwork && FEvents.AllowNetwork(host);
    // The question's own event loop may have seen a stop, which dropped this start.
    if (run != FRunNumber || !FStarting) return;
    if (!allowed) {
      Refuse(OpenNetworkRefusal(host));
      return;
    }
  }
  Spawn();
}

void TServerStarter::Spawn() {
  // A probe of an earlier run may still be in flight: its answer is not about this server.
  FHealthPending = false;
  if (!FLogFile->BeginRun()) Note(FLogFile->Error());
  if (!FProcess->Start(FPlan)) {
    Refuse(FProcess->StartError());
    return;
  }
  FStarting = false;
  FState.Spawned();
  try {
    FTickInterval = FState.ProbeInterval();
    FTicker = std::make_unique<TUiTicker>(FTickInterval, [this] { Tick(); });
  } catch (const std::exception& e) {
    // Without a ticker nothing would notice readiness or an exit: do not keep the child.
    Note(std::string("Impossibile seguire il server: ") + e.what());
    FProcess->Stop();
    FLogFile->EndRun();
    FTickInterval = {};
    FState.Exited(FProcess->LastExit().value_or(TServerExit{}), true);
  }
  if (FEvents.Changed) FEvents.Changed();
}

void TServerStarter::Refuse(const std::string& reason) {
  FStarting = false;
  FLogFile->EndRun();
  FState.StartFailed();
  if (FEvents.Changed) FEvents.Changed();
  if (FEvents.Refused) FEvents.Refused(reason);
}

void TServerStarter::Stop() {
  // A start still checking its port ends here: its answer finds a newer run number.
  if (FStarting) {
    FStarting = false;
    ++FRunNumber;
    FState.StartFailed();
  }
  StopTicking();
  FProcess->Stop();
  FLogFile->EndRun();
  // Asked for: no explanation.
  FState.Exited(FProcess->LastExit().value_or(TServerExit{}), true);
  if (FEvents.Changed) FEvents.Changed();
}

void TServerStarter::StopTicking() {
  FTicker.reset();
  FTickInterval = {};
}

void TServerStarter::SetTickInterval() {
  FTickInterval = FState.ProbeInterval();
  if (FTicker) FTicker->SetInterval(FTickInterval);
}

std::chrono::milliseconds TServerStarter::ProbeInterval() const { return FTickInterval; }

void TServerStarter::Tick() {
  // A crash of the program loses at most one tick of what the server printed.
  if (FLogFile->IsOpen()) FLogFile->Flush();
  if (!FProcess->IsRunning()) {
    EndedByItself();
    return;
  }
  if (!FState.WantsHealthProbe() || FHealthPending) return;
  FHealthPending = true;
  // The guard tells a late answer that the starter has gone.
  CheckHealth(FPlan.Params.Host, FPlan.Params.Port,
              [this, guard = FGuard, run = FRunNumber](bool ok) {
                if (!guard->IsAlive() || run != FRunNumber) return;
                FHealthPending = false;
                if (!ok || !FProcess->IsRunning()) return;
                FState.HealthAnswered(true);
                SetTickInterval();
                if (FEvents.Changed) FEvents.Changed();
              });
}

void TServerStarter::EndedByItself() {
  StopTicking();
  const TServerExit how = FProcess->LastExit().value_or(TServerExit{});
  const bool whileLoading = FState.Phase() == TServerPhase::Loading;
  // Takes the output still in the pipe, so the explanation sees the very last lines.
  FProcess->ReleaseEnded();
  const bool explain = FState.Exited(how, false);
  TExitReport report;
  if (explain) {
    report = ExplainServerExit(how, FProcess->LastOutputLines(), whileLoading);
    // A server that used other PCs names the one whose loss ended it.
    if (!FPlan.RpcArguments.empty())
      if (std::string rpc =
              RpcExitDiagnosis(FProcess->LastOutputLines(), RpcWorkersOf(FPlan.RpcArguments));
          !rpc.empty())
        report.Summary = std::move(rpc);
    // The one line that says how it ended, in the run's file too.
    Note(report.Summary);
  }
  FLogFile->EndRun();
  if (FEvents.Changed) FEvents.Changed();
  if (explain && FEvents.Ended) FEvents.Ended(report);
}

void TServerStarter::Note(const std::string& line) {
  if (FLogFile->IsOpen()) FLogFile->Write(line);
  if (FEvents.Log) FEvents.Log(line);
}

const std::string& TServerStarter::LogFilePath() const { return FLogFile->Path(); }

std::vector<std::string> TServerStarter::FilesInUse() const {
  // A router's models are in use only while loaded: the window asks the router.
  if (!FRunning || FPlan.IsRouter()) return {};
  std::vector<std::string> files{FPlan.ModelPath};
  if (!FPlan.ProjectorPath.empty()) files.push_back(FPlan.ProjectorPath);
  return files;
}

int64_t TServerStarter::ProcessId() const { return FRunning ? FProcess->ProcessId() : 0; }
