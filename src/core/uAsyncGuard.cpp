/*
 * Keeps two independent atomic flags behind a shared pointer, and posts UI work that reads the
 * alive flag only when it finally runs. A window that invalidates its guard in the meantime never
 * sees the result.
 */
#include "core/uAsyncGuard.h"

#include <atomic>
#include <stdexcept>

namespace {

class TAsyncGuard final : public IAsyncGuard {
 public:
  bool IsAlive() const override { return FAlive.load(std::memory_order_relaxed); }
  bool IsCancelled() const override {
    // An invalidated guard also reads as cancelled, so background loops need to poll only this one
    // test.
    return FCancelled.load(std::memory_order_relaxed) || !FAlive.load(std::memory_order_relaxed);
  }
  void Invalidate() override { FAlive.store(false, std::memory_order_relaxed); }
  void Cancel() override { FCancelled.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> FAlive{true};
  std::atomic<bool> FCancelled{false};
};

}  // namespace

TAsyncGuardPtr NewAsyncGuard() { return std::make_shared<TAsyncGuard>(); }

void QueueIfAlive(const TAsyncGuardPtr& guard, TProc proc) {
  if (!guard || !proc) throw std::invalid_argument("QueueIfAlive: guard and procedure required");
  // The entry holds both references until it has run or been dropped.
  PostToUi([guard = guard, proc = std::move(proc)] {
    // Tested when the entry runs, not when it is posted, so an Invalidate between the two drops
    // the call.
    if (guard->IsAlive()) proc();
  });
}
