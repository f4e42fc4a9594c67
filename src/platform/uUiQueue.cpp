#include "platform/uUiQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace {

struct TUiQueueState {
  std::mutex Lock;
  std::condition_variable WorkArrived;
  std::deque<TProc> Items;
  std::thread::id UiThread = std::this_thread::get_id();
  std::function<void()> Waker;
  std::function<void(const std::string&)> Reporter;
};

// Built on first use; the first use happens during static start-up on the main thread
// (see the initializer below), so the default UI thread is the program's main thread.
TUiQueueState& State() {
  static TUiQueueState* state = new TUiQueueState;  // never freed: threads may post until exit
  return *state;
}

[[maybe_unused]] const bool kStateReady = (State(), true);

void Report(const std::string& message) {
  std::function<void(const std::string&)> reporter;
  {
    std::lock_guard lock(State().Lock);
    reporter = State().Reporter;
  }
  if (reporter) reporter(message);
}

}  // namespace

void AppendToUi(TProc proc) {
  auto& s = State();
  std::function<void()> waker;
  {
    std::lock_guard lock(s.Lock);
    s.Items.push_back(std::move(proc));
    waker = s.Waker;
  }
  s.WorkArrived.notify_all();
  if (waker) waker();
}

void PostToUi(TProc proc) {
  if (IsUiThread()) {
    proc();
    return;
  }
  AppendToUi(std::move(proc));
}

namespace {

// Runs the first queued procedure; false when there was none.
bool RunOne() {
  auto& s = State();
  TProc proc;
  {
    std::lock_guard lock(s.Lock);
    if (s.Items.empty()) return false;
    proc = std::move(s.Items.front());
    s.Items.pop_front();
  }
  try {
    proc();
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report("Errore sconosciuto");
  }
  // The procedure (and what it captured) is released here, on the UI thread.
  return true;
}

}  // namespace

void RunPendingUi() {
  while (RunOne()) {
  }
}

bool RunPendingUiFor(std::chrono::milliseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  do {
    if (!RunOne()) return false;
  } while (std::chrono::steady_clock::now() < until);
  return PendingUiCount() > 0;
}

void BindUiThreadToCurrent() {
  std::lock_guard lock(State().Lock);
  State().UiThread = std::this_thread::get_id();
}

bool IsUiThread() {
  std::lock_guard lock(State().Lock);
  return State().UiThread == std::this_thread::get_id();
}

void SetUiWaker(std::function<void()> waker) {
  std::lock_guard lock(State().Lock);
  State().Waker = std::move(waker);
}

void SetUiErrorReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard lock(State().Lock);
  State().Reporter = std::move(reporter);
}

std::size_t PendingUiCount() {
  std::lock_guard lock(State().Lock);
  return State().Items.size();
}

bool WaitForUiWork(std::chrono::milliseconds timeout) {
  auto& s = State();
  std::unique_lock lock(s.Lock);
  return s.WorkArrived.wait_for(lock, timeout, [&] { return !s.Items.empty(); });
}
