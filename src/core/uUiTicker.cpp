#include "core/uUiTicker.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/uUiQueue.h"
#include "platform/uWorkers.h"

struct TUiTicker::TShared {
  std::mutex Lock;
  std::condition_variable Wake;
  std::chrono::milliseconds Interval{0};
  bool Stopped = false;
  // One tick waits in the queue at most: a busy UI thread is not flooded with them.
  bool TickQueued = false;
  std::function<void()> Tick;  // UI thread only
};

TUiTicker::TUiTicker(std::chrono::milliseconds interval, std::function<void()> tick)
    : FShared(std::make_shared<TShared>()) {
  FShared->Interval = interval;
  FShared->Tick = std::move(tick);
  StartWorker([shared = FShared] {
    std::unique_lock lock(shared->Lock);
    while (!shared->Stopped) {
      shared->Wake.wait_for(lock, shared->Interval, [&] { return shared->Stopped; });
      if (shared->Stopped || shared->TickQueued) continue;
      shared->TickQueued = true;
      AppendToUi([shared] {
        {
          const std::lock_guard guard(shared->Lock);
          shared->TickQueued = false;
          if (shared->Stopped) return;
        }
        // Stopped is only set on this thread, so the tick's owner is still there.
        if (shared->Tick) shared->Tick();
      });
    }
  });
}

TUiTicker::~TUiTicker() {
  {
    const std::lock_guard guard(FShared->Lock);
    FShared->Stopped = true;
  }
  FShared->Wake.notify_all();
  // What the tick captured goes with its owner, not with the last queued item.
  FShared->Tick = nullptr;
}

void TUiTicker::SetInterval(std::chrono::milliseconds interval) {
  {
    const std::lock_guard guard(FShared->Lock);
    if (FShared->Interval == interval) return;
    FShared->Interval = interval;
  }
  FShared->Wake.notify_all();
}
