#pragma once
// The shared flag pair through which a window tells its background work to stop
// (cancel) and that its results are no longer wanted (invalidate).

#include <memory>

#include "platform/uUiQueue.h"

class IAsyncGuard {
 public:
  virtual ~IAsyncGuard() = default;
  virtual bool IsAlive() const = 0;
  // True after Cancel, and after Invalidate.
  virtual bool IsCancelled() const = 0;
  virtual void Invalidate() = 0;
  virtual void Cancel() = 0;
};

using TAsyncGuardPtr = std::shared_ptr<IAsyncGuard>;

TAsyncGuardPtr NewAsyncGuard();

// Hands `proc` to the UI thread, where it runs only if `guard` is still alive then.
// On the UI thread itself the test and the call happen at once.
void QueueIfAlive(const TAsyncGuardPtr& guard, TProc proc);
