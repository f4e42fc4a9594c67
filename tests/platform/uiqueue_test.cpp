#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/uUiQueue.h"

namespace {

TEST(UiQueue, RunsPostedProceduresInOrderAndReportsEscapedErrors) {
  std::vector<std::string> errors;
  SetUiErrorReporter([&](const std::string& m) { errors.push_back(m); });
  std::atomic<int> wakes{0};
  SetUiWaker([&] { ++wakes; });
  std::vector<int> order;
  std::thread([&] {
    AppendToUi([&] { order.push_back(1); });
    AppendToUi([] { throw std::runtime_error("boom"); });
    AppendToUi([&] {
      order.push_back(2);
      AppendToUi([&] { order.push_back(3); });  // queued while draining: runs in the same drain
    });
  }).join();
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_EQ(PendingUiCount(), 3u);
  RunPendingUi();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(errors, std::vector<std::string>{"boom"});
  SetUiWaker(nullptr);
  SetUiErrorReporter(nullptr);
}

TEST(UiQueue, PostFromTheUiThreadRunsAtOnce) {
  ASSERT_TRUE(IsUiThread());
  bool ran = false;
  PostToUi([&] { ran = true; });
  EXPECT_TRUE(ran);
  bool onWorker = true;
  std::thread([&] { onWorker = IsUiThread(); }).join();
  EXPECT_FALSE(onWorker);
}

TEST(UiQueue, WaitReturnsWhenWorkArrives) {
  std::thread t([] { AppendToUi([] {}); });
  EXPECT_TRUE(WaitForUiWork(std::chrono::seconds(10)));
  t.join();
  RunPendingUi();
  EXPECT_FALSE(WaitForUiWork(std::chrono::milliseconds(1)));
}

// A turn with a spent budget still runs one procedure; what is left runs in later turns,
// in the order it was posted, and the last turn says nothing remains.
TEST(UiQueue, BudgetedTurnLeavesTheRestInOrderForTheNextTurn) {
  std::vector<int> order;
  std::thread([&] {
    for (int i = 1; i <= 4; ++i) AppendToUi([&order, i] { order.push_back(i); });
  }).join();
  EXPECT_TRUE(RunPendingUiFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(PendingUiCount(), 3u);
  EXPECT_TRUE(RunPendingUiFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Entries posted between turns go behind the ones left over.
  std::thread([&] { AppendToUi([&] { order.push_back(5); }); }).join();
  EXPECT_FALSE(RunPendingUiFor(std::chrono::minutes(1)));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(RunPendingUiFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(PendingUiCount(), 0u);
}

// A procedure that throws inside a budgeted turn is reported and the turn goes on.
TEST(UiQueue, BudgetedTurnReportsEscapedErrors) {
  std::vector<std::string> errors;
  SetUiErrorReporter([&](const std::string& m) { errors.push_back(m); });
  bool after = false;
  std::thread([&] {
    AppendToUi([] { throw std::runtime_error("guasto"); });
    AppendToUi([&] { after = true; });
  }).join();
  EXPECT_FALSE(RunPendingUiFor(std::chrono::minutes(1)));
  EXPECT_TRUE(after);
  EXPECT_EQ(errors, std::vector<std::string>{"guasto"});
  SetUiErrorReporter(nullptr);
}

}  // namespace
