#include "server/uRpcShare.h"

#include <algorithm>
#include <utility>

#include "core/uGuardedWork.h"
#include "core/uNetworkAccess.h"
#include "core/uUiTicker.h"
#include "platform/uPaths.h"
#include "platform/uPortCheck.h"
#include "platform/uTcpProbe.h"
#include "server/uLlamaProcess.h"

namespace {

// Once the worker accepts, the ticks only notice its end and the restart waits.
constexpr std::chrono::milliseconds kWatchInterval{250};
constexpr std::chrono::milliseconds kConnectLimit{1000};

std::string Address(const TRpcShareOptions& options) {
  return options.Host + ":" + std::to_string(options.Port);
}

// Where this PC reaches its own worker: a worker on every address is on loopback too.
std::string ProbeHost(const std::string& host) {
  return host == "0.0.0.0" || host.empty() ? "127.0.0.1" : host;
}

std::string PortProblem(const TRpcShareOptions& options) {
  const TPortCheck check = CheckPort(options.Host, options.Port);
  const std::string port = std::to_string(options.Port);
  switch (check.Status) {
    case TPortStatus::Free: return {};
    case TPortStatus::Taken:
      return "La porta " + port + " è già in uso su " + options.Host + ": scegli un'altra porta.";
    case TPortStatus::HostNotFound:
    case TPortStatus::HostNotLocal:
      return "L'indirizzo " + options.Host + " non è di questo PC: scegline uno dall'elenco.";
    case TPortStatus::NoPermission:
      return "La porta " + port + " richiede privilegi: usa una porta da 1024 in su.";
    case TPortStatus::Failed: break;
  }
  return "Impossibile usare la porta " + port + " su " + options.Host + " (codice " +
         std::to_string(check.ErrorCode) + ").";
}

std::string HowItEnded(const std::optional<TProcessExit>& exit) {
  if (!exit) return "terminato";
  if (exit->Signaled) return "terminato dal segnale " + std::to_string(exit->Code);
  return "terminato con codice " + std::to_string(exit->Code);
}

}  // namespace

std::string FindRpcWorker(const std::string& engineFolder) {
  for (const char* name : {kRpcWorkerExe, kOldRpcWorkerExe}) {
    const std::string path = PathJoin(engineFolder, name);
    if (FileExists(path)) return path;
  }
  return {};
}

std::vector<std::string> RpcWorkerArguments(const TRpcShareOptions& options) {
  std::vector<std::string> argv = {options.ExePath, "-H", options.Host, "-p",
                                   std::to_string(options.Port)};
  if (options.Threads > 0) {
    argv.push_back("-t");
    argv.push_back(std::to_string(options.Threads));
  }
  if (options.LocalCache) argv.push_back("-c");
  return argv;
}

TRpcShare::TRpcShare(TRpcShareEvents events)
    : FEvents(std::move(events)), FGuard(NewAsyncGuard()) {}

TRpcShare::~TRpcShare() {
  FGuard->Invalidate();
  FEvents = {};
  Stop();
}

bool TRpcShare::Start(const TRpcShareOptions& options) {
  if (FState != TRpcShareState::Stopped) Stop();
  FOptions = options;
  FError.clear();
  FExits.clear();
  FRestartWaits.clear();
  FBackoffStep = 0;
  if (options.ExePath.empty() || !FileExists(options.ExePath)) {
    FError =
        "Il motore installato non contiene il programma che condivide la memoria (ggml-rpc-server "
        "o rpc-server): installa o aggiorna il motore.";
    Log(FError);
    return false;
  }
  if (!IsLoopbackHost(options.Host) && !options.NetworkConsent) {
    FError = "Per condividere questo PC su " + options.Host +
             " serve prima il tuo consenso: chiunque raggiunga quell'indirizzo può usarlo.";
    Log(FError);
    return false;
  }
  if (!Launch()) return false;
  FTicker = std::make_unique<TUiTicker>(FOptions.ProbeInterval, [this] { Tick(); });
  return true;
}

bool TRpcShare::Launch() {
  if (const std::string problem = PortProblem(FOptions); !problem.empty()) {
    FError = problem;
    Log(problem);
    SetState(TRpcShareState::Stopped);
    return false;
  }
  FProcess = std::make_unique<TLlamaProcess>();
  FProcess->SetStoppedLine("Condivisione fermata.");
  FProcess->SetOnLog([this](TLlamaProcess&, const std::string& line) { OnLine(line); });
  FProcess->SetOnStateChange([this](TLlamaProcess&, bool running) {
    if (!running) OnEnded();
  });
  const std::vector<std::string> argv = RpcWorkerArguments(FOptions);
  std::string commandLine;
  for (const auto& arg : argv) commandLine += (commandLine.empty() ? "" : " ") + arg;
  ++FRun;
  FStartedAt = std::chrono::steady_clock::now();
  FClient.clear();
  if (!FProcess->StartProgram(argv, commandLine, /*ignoreBrokenPipe=*/true)) {
    FError = FProcess->StartError();
    FProcess.reset();
    SetState(TRpcShareState::Stopped);
    return false;
  }
  SetState(TRpcShareState::Starting);
  return true;
}

void TRpcShare::Stop() {
  FTicker.reset();
  FStopping = true;
  if (FProcess) FProcess->Stop();
  FProcess.reset();
  FStopping = false;
  FClient.clear();
  SetState(TRpcShareState::Stopped);
}

void TRpcShare::Tick() {
  if (FState == TRpcShareState::Restarting) {
    if (std::chrono::steady_clock::now() < FRestartAt) return;
    if (Launch()) {
      if (FTicker) FTicker->SetInterval(FOptions.ProbeInterval);
    } else {
      FTicker.reset();
    }
    return;
  }
  if (!FProcess || !FProcess->IsRunning()) return;  // an end is handled by OnEnded
  if (FState != TRpcShareState::Starting || FProbing) return;
  FProbing = true;
  const std::string host = ProbeHost(FOptions.Host);
  const int32_t port = FOptions.Port;
  RunGuarded<bool>(
      FGuard,
      [host, port] { return TryConnect(host, port, kConnectLimit) == TConnectResult::Accepted; },
      [this, run = FRun](const TWorkerOutcome&, bool accepted) {
        FProbing = false;
        if (run != FRun || FState != TRpcShareState::Starting || !accepted) return;
        SetState(TRpcShareState::Waiting);
        if (FTicker) FTicker->SetInterval(kWatchInterval);
      });
}

void TRpcShare::OnLine(const std::string& line) {
  Log(line);
  if (FState != TRpcShareState::Starting && FState != TRpcShareState::Waiting &&
      FState != TRpcShareState::InUse)
    return;
  if (line.find("Accepted client connection") != std::string::npos) {
    const std::vector<std::string> peers = PeersOfLocalPort(FOptions.Port);
    FClient = peers.empty() ? std::string() : peers.back();
    SetState(TRpcShareState::InUse);
  } else if (line.find("Client connection closed") != std::string::npos) {
    FClient.clear();
    SetState(TRpcShareState::Waiting);
  }
}

void TRpcShare::OnEnded() {
  if (FStopping || !FProcess) return;
  FProcess->ReleaseEnded();
  const std::vector<std::string> lastLines = FProcess->LastOutputLines();
  const std::string how = HowItEnded(FProcess->LastExit());
  const auto now = std::chrono::steady_clock::now();
  // A worker that ran for a while starts the waits from the beginning again.
  if (now - FStartedAt >= kExitWindow) FBackoffStep = 0;
  FExits.push_back(now);
  while (!FExits.empty() && now - FExits.front() > kExitWindow) FExits.pop_front();
  FClient.clear();
  if (static_cast<int>(FExits.size()) >= kMaxExits) {
    FTicker.reset();
    FError = "La condivisione è stata fermata: il programma è terminato " +
             std::to_string(kMaxExits) + " volte in due minuti (l'ultima: " + how + ").";
    if (!lastLines.empty()) {
      FError += " Ultime righe:";
      const std::size_t first = lastLines.size() > 5 ? lastLines.size() - 5 : 0;
      for (std::size_t i = first; i < lastLines.size(); ++i) FError += "\n" + lastLines[i];
    }
    Log(FError);
    SetState(TRpcShareState::Stopped);
    return;
  }
  const auto wait = FOptions.BackoffUnit * (1 << std::min(FBackoffStep, 4));
  ++FBackoffStep;
  FRestartWaits.push_back(wait);
  FRestartAt = now + wait;
  Log("Il programma di condivisione è " + how + ": riavvio tra " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s.");
  SetState(TRpcShareState::Restarting);
  if (FTicker) FTicker->SetInterval(std::min(FOptions.ProbeInterval, wait));
}

std::string TRpcShare::StatusText() const {
  const std::string where = "Condiviso su " + Address(FOptions);
  switch (FState) {
    case TRpcShareState::Stopped: return "Fermato";
    case TRpcShareState::Starting: return where + " — avvio…";
    case TRpcShareState::Waiting: return where + " — in attesa";
    case TRpcShareState::InUse:
      return where + " — in uso" + (FClient.empty() ? std::string() : " da " + FClient);
    case TRpcShareState::Restarting: return where + " — riavvio…";
  }
  return {};
}

void TRpcShare::SetState(TRpcShareState state) {
  if (state == FState) return;
  FState = state;
  if (FEvents.Changed) FEvents.Changed();
}

void TRpcShare::Log(const std::string& line) {
  if (FEvents.Log) FEvents.Log(line);
}
