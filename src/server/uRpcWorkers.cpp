/*
 * Checks remote RPC workers and turns the ticked ones into llama-server options. VerifyRpcWorkers
 * runs CheckOne for each worker on a thread of its own: a bare TCP connection first, then, unless
 * our server already uses the workers, an engine --list-devices run against that one worker.
 * RpcServerArguments and RpcWorkersFreeBytes read those checks, RpcWorkersOf reads the --rpc list
 * back out of a command line, and RpcExitDiagnosis explains a dead server from its last lines.
 * TRpcWatch probes the ticked workers on the UI ticker, runs each round's connects on a worker and
 * gets their results back through the async guard.
 */
#include "server/uRpcWorkers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/uByteSize.h"
#include "core/uGuardedWork.h"
#include "core/uText.h"
#include "core/uUiTicker.h"
#include "platform/uTcpProbe.h"
#include "platform/uTimedRun.h"
#include "platform/uWorkers.h"

namespace {

// Returns at the first step that decides: no connection means Unreachable before any process is
// started, and a worker our server uses stops at NotChecked. Anything else that yields no matching
// RPC device ends as NotRpc.
TRpcWorkerCheck CheckOne(const TRpcWorkerAddress& worker, const TRpcVerifyOptions& options) {
  TRpcWorkerCheck check;
  check.Address = worker;
  const TConnectResult connect = TryConnect(worker.Host, worker.Port, options.ConnectLimit);
  if (connect != TConnectResult::Accepted) {
    check.Status = TRpcWorkerStatus::Unreachable;
    return check;
  }
  if (options.InUseByServer) {
    check.Status = TRpcWorkerStatus::NotChecked;
    return check;
  }
  TSpawnRequest request;
  request.Argv = {options.ServerExe, "--rpc", worker.Text(), "--list-devices"};
  const TTimedRunResult run = RunWithTimeLimit(request, options.ListLimit);
  const std::string& output = run.Output;
  // The mismatch marker is looked for whatever the exit code or timeout. The text after its 28
  // characters, up to the end of that line and trimmed, becomes the Detail.
  if (const auto at = output.find("RPC server version mismatch:"); at != std::string::npos) {
    check.Status = TRpcWorkerStatus::OtherVersion;
    const auto end = output.find('\n', at);
    check.Detail = Trim(output.substr(at + 28, end == std::string::npos ? end : end - at - 28));
    return check;
  }
  // Only a run that finished in time with code 0 is parsed; a timeout or a failing run goes to
  // NotRpc.
  if (!run.TimedOut && run.ExitCode == 0) {
    if (const auto devices = ParseDeviceList(output)) {
      for (const TEngineDevice& device : *devices) {
        // An older engine lists an unreachable worker with no memory instead of failing.
        if (!device.IsRpc() || device.Endpoint != worker.Text() || device.TotalMiB <= 0) continue;
        check.Status = TRpcWorkerStatus::Ready;
        check.TotalMiB = device.TotalMiB;
        check.FreeMiB = device.FreeMiB;
        return check;
      }
    }
  }
  check.Status = TRpcWorkerStatus::NotRpc;
  check.Detail = run.TimedOut ? "nessuna risposta" : "";
  return check;
}

}  // namespace

// Each task writes only its own slot i, so the results keep the order of `workers` whichever
// thread ends first, and the shared_ptr keeps the state alive in every task. An empty list returns
// an empty vector without waiting.
std::vector<TRpcWorkerCheck> VerifyRpcWorkers(const std::vector<TRpcWorkerAddress>& workers,
                                              const TRpcVerifyOptions& options) {
  struct TShared {
    std::mutex Lock;
    std::condition_variable Done;
    std::vector<TRpcWorkerCheck> Checks;
    std::size_t Left = 0;
  };
  auto shared = std::make_shared<TShared>();
  shared->Checks.resize(workers.size());
  shared->Left = workers.size();
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // Left is counted down under the lock, so the last finisher's notify cannot slip past the
    // predicate wait below.
    const auto finish = [shared, i](TRpcWorkerCheck check) {
      const std::lock_guard guard(shared->Lock);
      shared->Checks[i] = std::move(check);
      if (--shared->Left == 0) shared->Done.notify_all();
    };
    try {
      StartWorker([finish, worker = workers[i], options] { finish(CheckOne(worker, options)); });
    } catch (const std::exception&) {
      finish(CheckOne(workers[i], options));  // no thread to be had: one after the other
    }
  }
  std::unique_lock lock(shared->Lock);
  shared->Done.wait(lock, [&] { return shared->Left == 0; });
  return shared->Checks;
}

std::string RpcWorkerCheckText(const TRpcWorkerCheck& check, const std::string& thisBuild) {
  switch (check.Status) {
    case TRpcWorkerStatus::Ready:
      return FormatByteSizeRound(check.TotalMiB * 1024 * 1024) + ", " +
             FormatByteSizeRound(check.FreeMiB * 1024 * 1024) + " liberi";
    case TRpcWorkerStatus::Unreachable:
      return "non raggiungibile: il PC è spento, l'indirizzo è sbagliato, la condivisione non è "
             "avviata o un firewall la blocca";
    case TRpcWorkerStatus::NotRpc:
      return "risponde, ma non come la condivisione di llama.cpp" +
             (check.Detail.empty() ? std::string() : " (" + check.Detail + ")");
    case TRpcWorkerStatus::OtherVersion:
      return "usa un'altra versione del motore (protocollo " + check.Detail +
             "): su ogni PC serve la stessa build" +
             (thisBuild.empty() ? std::string() : " (questo PC: " + thisBuild + ")");
    case TRpcWorkerStatus::NotChecked:
      return "raggiungibile; memoria non verificata mentre il server lo usa";
  }
  return {};
}

// Shares follow the engine's device order: local non-RPC devices first, then each ticked worker as
// it joins the --rpc list, so the i-th split figure fits the i-th device. Example: a local GPU
// with 8000 MiB free and one Ready worker with 16000 MiB free give --tensor-split 0.333,0.667.
std::vector<std::string> RpcServerArguments(const std::vector<TRpcWorkerAddress>& workers,
                                            const std::vector<TEngineDevice>& localDevices,
                                            const std::vector<TRpcWorkerCheck>& checks) {
  std::string list;
  std::vector<int64_t> shares;
  for (const TEngineDevice& device : localDevices)
    if (!device.IsRpc()) shares.push_back(std::max<int64_t>(device.FreeMiB, 0));
  for (const TRpcWorkerAddress& worker : workers) {
    if (!worker.Used) continue;
    list += (list.empty() ? "" : ",") + worker.Text();
    int64_t free = 0;
    // A worker with no Ready check keeps 0. If several checks name it, the last Ready one counts.
    for (const TRpcWorkerCheck& check : checks)
      if (check.Address.Text() == worker.Text() && check.Status == TRpcWorkerStatus::Ready)
        free = check.FreeMiB;
    shares.push_back(free);
  }
  if (list.empty()) return {};
  std::vector<std::string> arguments = {"--rpc", list};
  int64_t total = 0;
  for (const int64_t share : shares) total += share;
  // Without figures for every device the engine's own split is the better guess.
  if (total > 0 && std::none_of(shares.begin(), shares.end(), [](int64_t s) { return s == 0; })) {
    std::string split;
    for (const int64_t share : shares) {
      char part[32];
      std::snprintf(part, sizeof part, "%.3f", static_cast<double>(share) / total);
      split += (split.empty() ? "" : ",") + std::string(part);
    }
    arguments.push_back("--tensor-split");
    arguments.push_back(split);
  }
  return arguments;
}

// Only the value after the first "--rpc" is read; without one, or with nothing after it, the list
// is empty.
std::vector<TRpcWorkerAddress> RpcWorkersOf(const std::vector<std::string>& serverArguments) {
  std::vector<TRpcWorkerAddress> workers;
  const auto rpc = std::find(serverArguments.begin(), serverArguments.end(), "--rpc");
  if (rpc == serverArguments.end() || rpc + 1 == serverArguments.end()) return workers;
  const std::string& list = *(rpc + 1);
  for (std::size_t start = 0; start < list.size();) {
    // For the last piece find gives npos, which min turns into the list's end. Pieces that do not
    // parse are skipped, and a trailing comma ends the loop because start passes the size.
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (auto worker = ParseRpcWorkerAddress(list.substr(start, end - start)))
      workers.push_back(*worker);
    start = end + 1;
  }
  return workers;
}

int64_t RpcWorkersFreeBytes(const std::vector<TRpcWorkerCheck>& checks) {
  int64_t free = 0;
  for (const TRpcWorkerCheck& check : checks)
    if (check.Address.Used && check.Status == TRpcWorkerStatus::Ready)
      free += check.FreeMiB * 1024 * 1024;
  return free;
}

// The first pass goes from the newest line back and stops at the latest connect failure or version
// mismatch, each with its own advice. Only when neither is found does the second pass take the
// oldest line mentioning ggml-rpc. A line's worker is the first ticked one whose host:port text
// appears in it.
std::string RpcExitDiagnosis(const std::vector<std::string>& lastLines,
                             const std::vector<TRpcWorkerAddress>& workers) {
  const auto named = [&](const std::string& line) -> std::string {
    for (const TRpcWorkerAddress& worker : workers)
      if (worker.Used && line.find(worker.Text()) != std::string::npos) return worker.Text();
    return {};
  };
  for (auto it = lastLines.rbegin(); it != lastLines.rend(); ++it) {
    const std::string& line = *it;
    if (line.find("Failed to connect to") != std::string::npos) {
      const std::string worker = named(line);
      return "Il server si è fermato: il PC remoto " + (worker.empty() ? "" : worker + " ") +
             "non risponde. Avvia la condivisione su quel PC, o togli la spunta, e riprova.";
    }
    if (line.find("RPC server version mismatch") != std::string::npos) {
      const std::string worker = named(line);
      return "Il server si è fermato: il PC remoto " + (worker.empty() ? "" : worker + " ") +
             "usa un'altra versione del motore. Installa la stessa build su ogni PC.";
    }
  }
  for (const std::string& line : lastLines) {
    if (line.find("ggml-rpc") == std::string::npos) continue;
    std::string worker = named(line);
    // A line naming no worker is still pinned to one when exactly one worker is ticked; otherwise
    // the message speaks of a remote PC.
    if (worker.empty()) {
      const auto used = std::find_if(workers.begin(), workers.end(),
                                     [](const TRpcWorkerAddress& w) { return w.Used; });
      if (used != workers.end() &&
          std::count_if(workers.begin(), workers.end(), [](const auto& w) { return w.Used; }) == 1)
        worker = used->Text();
    }
    return "Il server si è fermato: il collegamento con " +
           (worker.empty() ? std::string("un PC remoto") : "il PC remoto " + worker) +
           " si è interrotto (condivisione fermata, PC spento o rete caduta).";
  }
  return {};
}

// Unticked workers are dropped, so FWorkers and FSilent stay the same length. With none left, no
// ticker is made and Tick never runs.
TRpcWatch::TRpcWatch(std::vector<TRpcWorkerAddress> workers,
                     std::function<void(const std::string&)> warn,
                     std::chrono::milliseconds interval)
    : FWorkers(std::move(workers)), FWarn(std::move(warn)), FGuard(NewAsyncGuard()) {
  FWorkers.erase(std::remove_if(FWorkers.begin(), FWorkers.end(),
                                [](const TRpcWorkerAddress& worker) { return !worker.Used; }),
                 FWorkers.end());
  FSilent.assign(FWorkers.size(), false);
  if (!FWorkers.empty()) FTicker = std::make_unique<TUiTicker>(interval, [this] { Tick(); });
}

TRpcWatch::~TRpcWatch() {
  FGuard->Invalidate();
  FTicker.reset();
}

void TRpcWatch::Tick() {
  // Skips a tick while a round is still running: connects go one after another, each taking up to
  // a second, so a round can outlast the interval.
  if (FChecking) return;
  FChecking = true;
  RunGuarded<std::vector<bool>>(
      FGuard,
      [workers = FWorkers] {
        std::vector<bool> answering;
        for (const TRpcWorkerAddress& worker : workers)
          answering.push_back(TryConnect(worker.Host, worker.Port, std::chrono::seconds(1)) ==
                              TConnectResult::Accepted);
        return answering;
      },
      [this](const TWorkerOutcome&, std::vector<bool> answering) {
        FChecking = false;
        for (std::size_t i = 0; i < answering.size() && i < FWorkers.size(); ++i) {
          // Only changes are reported. Example: a first failed connect finds FSilent false, sets
          // it and warns. The next failure finds answering (false) equal to !FSilent (false) and
          // stays quiet until the worker answers again.
          if (answering[i] == !FSilent[i]) continue;
          FSilent[i] = !answering[i];
          if (FWarn)
            FWarn(FSilent[i] ? "Il PC remoto " + FWorkers[i].Text() + " non risponde."
                             : "Il PC remoto " + FWorkers[i].Text() + " risponde di nuovo.");
        }
      });
}
