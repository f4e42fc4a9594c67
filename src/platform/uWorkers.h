#pragma once
// The program's background workers: every thread that runs work for a window (downloads,
// searches, listings, the release lookup, hardware detection, health probes) is started
// here, counted while it runs, and waited for at exit in one place.

#include <chrono>
#include <functional>
#include <string>

// How a worker's body ended; read by the step it hands back to the UI thread.
struct TWorkerOutcome {
  bool Ok = true;
  bool Cancelled = false;  // the body threw EAbort: not an error
  std::string ErrorMsg;    // the message of any other exception
};

// Runs `body` on the calling thread and tells how it ended; no exception escapes.
TWorkerOutcome RunRecordingOutcome(const std::function<void()>& body);

// Runs `body` on a thread of its own. The worker counts as running until the body and
// everything it captured are gone. An exception escaping the body reaches the UI
// queue's error reporter. Throws std::system_error when no thread can be made
// (nothing then runs, nothing is counted).
void StartWorker(std::function<void()> body);

// Workers that have not ended yet.
int ActiveWorkers();

// Blocks until no worker runs or `limit` has passed; true when none runs.
bool WaitForWorkers(std::chrono::milliseconds limit);
