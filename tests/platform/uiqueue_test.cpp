#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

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

}  // namespace
