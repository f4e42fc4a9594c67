#pragma once
// Work for a window: runs on a counted worker, and its result reaches the UI thread only
// while the window's guard is alive.

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "core/uAsyncGuard.h"
#include "platform/uWorkers.h"

// Runs `work` on a worker; `done` gets how it ended and what it returned, later on the
// UI thread, unless `guard` is no longer alive then. When no thread can be had, `done`
// runs at once with that error.
template <typename T>
void RunGuarded(const TAsyncGuardPtr& guard, std::function<T()> work,
                std::function<void(const TWorkerOutcome&, T)> done) {
  try {
    StartWorker([guard, work = std::move(work), done] {
      auto result = std::make_shared<T>();
      const TWorkerOutcome outcome = RunRecordingOutcome([&] { *result = work(); });
      QueueIfAlive(guard, [done, outcome, result] { done(outcome, std::move(*result)); });
    });
  } catch (const std::exception& e) {
    done(TWorkerOutcome{false, false, e.what()}, T{});
  }
}
