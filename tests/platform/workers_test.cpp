// The worker facility: outcomes, counting until a worker and its captures are gone,
// and waiting for all of them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/uErrors.h"
#include "platform/uUiQueue.h"
#include "platform/uWorkers.h"

namespace {

using namespace std::chrono_literals;

// Four bodies, one for each way of ending: returning normally, throwing EAbort, throwing
// EAppError, and throwing an int. Only EAbort sets Cancelled, and it leaves ErrorMsg empty. A
// thrown value that is not an error class still yields some non-empty message.
TEST(Workers, OutcomeTellsHowTheBodyEnded) {
  const TWorkerOutcome ok = RunRecordingOutcome([] {});
  EXPECT_TRUE(ok.Ok);
  EXPECT_FALSE(ok.Cancelled);
  const TWorkerOutcome cancelled = RunRecordingOutcome([] { throw EAbort(); });
  EXPECT_FALSE(cancelled.Ok);
  EXPECT_TRUE(cancelled.Cancelled);
  EXPECT_EQ(cancelled.ErrorMsg, "");
  const TWorkerOutcome failed = RunRecordingOutcome([] { throw EAppError("guasto"); });
  EXPECT_FALSE(failed.Ok);
  EXPECT_FALSE(failed.Cancelled);
  EXPECT_EQ(failed.ErrorMsg, "guasto");
  const TWorkerOutcome odd = RunRecordingOutcome([] { throw 42; });
  EXPECT_FALSE(odd.Ok);
  EXPECT_FALSE(odd.ErrorMsg.empty());
}

// Records, when destroyed, whether the worker still counted then.
struct TCaptureProbe {
  // Shared, so the test can read the recorded value after the probe itself has been destroyed.
  std::shared_ptr<std::atomic<int>> CountAtDestruction;
  ~TCaptureProbe() {
    // Reading ActiveWorkers from the destructor shows whether the worker was still counted when
    // the lambda's captures were released.
    if (CountAtDestruction) *CountAtDestruction = ActiveWorkers();
  }
};

TEST(Workers, CountedUntilTheBodyAndItsCapturesAreGone) {
  // Start from zero workers: a worker left over from an earlier test would throw off the count of
  // 1 below.
  ASSERT_TRUE(WaitForWorkers(10s));
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto countAtDestruction = std::make_shared<std::atomic<int>>(-1);
  {
    // After this block the lambda holds the only reference to the probe, so the probe dies only
    // when the worker drops its body.
    auto probe = std::make_shared<TCaptureProbe>();
    probe->CountAtDestruction = countAtDestruction;
    StartWorker([release, probe] {
      while (!*release) std::this_thread::yield();
    });
  }
  EXPECT_EQ(ActiveWorkers(), 1);
  // The worker spins until release is set, so a 50 ms wait must give up and report false.
  EXPECT_FALSE(WaitForWorkers(50ms));
  *release = true;
  EXPECT_TRUE(WaitForWorkers(10s));
  EXPECT_EQ(ActiveWorkers(), 0);
  // The captures went while the worker still counted.
  EXPECT_EQ(countAtDestruction->load(), 1);
}

TEST(Workers, AnEscapingExceptionEndsOnlyThatWorkerAndIsReported) {
  // Drain anything already queued, so that reports left by earlier tests do not land in reported.
  RunPendingUi();
  std::vector<std::string> reported;
  SetUiErrorReporter([&reported](const std::string& message) { reported.push_back(message); });
  for (int i = 0; i < 3; ++i) StartWorker([] { throw std::runtime_error("guasto"); });
  EXPECT_TRUE(WaitForWorkers(10s));
  // The test expects the three reports to arrive only once the queued UI work runs here, on this
  // thread.
  RunPendingUi();
  SetUiErrorReporter(nullptr);
  EXPECT_EQ(reported, std::vector<std::string>(3, "guasto"));
}

TEST(Workers, WaitingHonoursItsLimit) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  StartWorker([release] {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForWorkers(100ms));
  // The failed wait must not return early: at least the full 100 ms has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  *release = true;
  EXPECT_TRUE(WaitForWorkers(10s));
}

}  // namespace
