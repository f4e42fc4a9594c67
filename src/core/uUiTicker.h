#pragma once
// A repeating call on the UI thread without a GUI toolkit: a counted worker waits out the
// interval and hands one tick at a time to the UI queue.

#include <chrono>
#include <functional>
#include <memory>

class TUiTicker {
 public:
  // Starts ticking at once. Throws std::system_error when no thread can be had.
  TUiTicker(std::chrono::milliseconds interval, std::function<void()> tick);
  TUiTicker(const TUiTicker&) = delete;
  TUiTicker& operator=(const TUiTicker&) = delete;
  // On the UI thread: no tick runs after this returns; the worker ends soon after.
  ~TUiTicker();

  // The next wait is `interval` long.
  void SetInterval(std::chrono::milliseconds interval);

 private:
  struct TShared;
  std::shared_ptr<TShared> FShared;
};
