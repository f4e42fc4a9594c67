/*
 * Tests for the guard a window shares with its workers. The guard moves one way: from alive, to
 * cancelled, to invalidated. QueueIfAlive runs work at once when called on the UI thread and
 * queues it from other threads. The drain checks the guard again when each entry runs, so
 * invalidated entries are dropped there.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/uAsyncGuard.h"
#include "platform/uUiQueue.h"
#include "support/TestSupport.h"

namespace {

TEST(AsyncGuard, StatesMoveOneWay) {
  auto guard = NewAsyncGuard();
  EXPECT_TRUE(guard->IsAlive());
  EXPECT_FALSE(guard->IsCancelled());
  guard->Cancel();
  // Cancelling leaves the guard alive; only Invalidate ends that.
  EXPECT_TRUE(guard->IsAlive());
  EXPECT_TRUE(guard->IsCancelled());
  auto other = NewAsyncGuard();
  other->Invalidate();
  EXPECT_FALSE(other->IsAlive());
  EXPECT_TRUE(other->IsCancelled());
  other->Invalidate();
  // Repeated or late calls do not bring the guard back.
  other->Cancel();
  EXPECT_FALSE(other->IsAlive());
}

TEST(AsyncGuard, OnTheUiThreadRunsAtOnceOnlyWhileAlive) {
  auto guard = NewAsyncGuard();
  int calls = 0;
  // Called on the test's own thread, which acts as the UI thread here, the work runs synchronously
  // and nothing is queued.
  QueueIfAlive(guard, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(PendingUiCount(), 0u);
  guard->Invalidate();
  QueueIfAlive(guard, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(AsyncGuard, QueuedAfterCancelStillRuns) {
  auto guard = NewAsyncGuard();
  guard->Cancel();
  bool ran = false;
  // From another thread the work is only queued. Cancellation does not drop it, so it runs at the
  // drain.
  std::thread([&] { QueueIfAlive(guard, [&] { ran = true; }); }).join();
  EXPECT_FALSE(ran);
  RunPendingUi();
  EXPECT_TRUE(ran);
}

TEST(AsyncGuard, InvalidatedBeforeTheDrainDropsAndFreesTheGuardWithTheEntry) {
  std::weak_ptr<IAsyncGuard> watch;
  bool ran = false;
  {
    auto guard = NewAsyncGuard();
    watch = guard;
    std::thread([guard, &ran] { QueueIfAlive(guard, [&ran] { ran = true; }); }).join();
    guard->Invalidate();
  }
  // The window's reference is gone; the queued entry still holds the guard.
  EXPECT_FALSE(watch.expired());
  RunPendingUi();
  EXPECT_FALSE(ran);
  // Running the drain released the entry's copy, the last reference to the guard.
  EXPECT_TRUE(watch.expired());
}

TEST(AsyncGuard, OrderIsKeptPerWorkerAcrossManyWorkers) {
  auto guard = NewAsyncGuard();
  constexpr int kWorkers = 4, kEach = 5000;
  std::vector<std::vector<int>> seen(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) QueueIfAlive(guard, [&seen, w, i] { seen[w].push_back(i); });
    });
  // Drain while they post.
  PumpUiUntil([&] {
    std::size_t total = 0;
    for (auto& s : seen) total += s.size();
    return total == kWorkers * kEach;
  });
  for (auto& t : workers) t.join();
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(seen[w].size(), static_cast<std::size_t>(kEach));
    // Each worker's 5000 entries arrive in the order posted, however the four workers interleave.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[w][i], i);
  }
}

}  // namespace
