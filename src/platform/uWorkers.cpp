#include "platform/uWorkers.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/uErrors.h"
#include "platform/uUiQueue.h"

namespace {

// Never destroyed: a detached worker may still be finishing while the program's static
// objects are torn down at exit.
struct TWorkerCount {
  std::mutex Mutex;
  std::condition_variable Ended;
  int Active = 0;
};
TWorkerCount& Count() {
  static TWorkerCount* const count = new TWorkerCount;
  return *count;
}

// An exception a body let escape is not lost: the UI thread's error reporter shows it.
void ReportEscaped(const std::string& message) {
  AppendToUi([message] { throw EAppError(message); });
}

void WorkerEnded() {
  // Notified under the lock, so a waiter that sees the count drop cannot return (and end
  // the program) before this worker is done with the count.
  const std::lock_guard lock(Count().Mutex);
  --Count().Active;
  Count().Ended.notify_all();
}

}  // namespace

TWorkerOutcome RunRecordingOutcome(const std::function<void()>& body) {
  TWorkerOutcome outcome;
  try {
    body();
  } catch (const EAbort&) {
    outcome.Ok = false;
    outcome.Cancelled = true;
  } catch (const std::exception& e) {
    outcome.Ok = false;
    outcome.ErrorMsg = e.what();
  } catch (...) {
    outcome.Ok = false;
    outcome.ErrorMsg = "Errore sconosciuto";
  }
  return outcome;
}

void StartWorker(std::function<void()> body) {
  {
    const std::lock_guard lock(Count().Mutex);
    ++Count().Active;
  }
  try {
    // Detached: the count, not a join, tells when it has ended; exit waits on the count.
    std::thread([body = std::move(body)]() mutable {
      {
        auto run = std::move(body);
        try {
          run();
        } catch (const std::exception& e) {
          ReportEscaped(e.what());
        } catch (...) {
          ReportEscaped("Errore sconosciuto in un'attività in background");
        }
      }
      WorkerEnded();
    }).detach();
  } catch (...) {
    WorkerEnded();
    throw;
  }
}

int ActiveWorkers() {
  const std::lock_guard lock(Count().Mutex);
  return Count().Active;
}

bool WaitForWorkers(std::chrono::milliseconds limit) {
  std::unique_lock lock(Count().Mutex);
  return Count().Ended.wait_for(lock, limit, [] { return Count().Active == 0; });
}
