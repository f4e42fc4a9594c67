#pragma once
// The one queue through which every thread hands work to the user-interface thread.
// Procedures run on the UI thread one at a time, in the order they were posted.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

using TProc = std::function<void()>;

// Appends `proc` to the queue; from the UI thread itself it runs at once instead.
void PostToUi(TProc proc);

// Appends `proc` even when called on the UI thread (for hand-offs that must keep
// their place behind earlier entries).
void AppendToUi(TProc proc);

// Runs, on the UI thread, every queued procedure (also those queued while it runs).
// An exception escaping a procedure goes to the error reporter; the drain goes on.
void RunPendingUi();
// Like RunPendingUi, but stops starting procedures once `budget` has passed (at least one
// runs), so an event loop can paint and take input between turns. Returns whether
// procedures remain; they keep their order for the next turn.
bool RunPendingUiFor(std::chrono::milliseconds budget);

// The UI thread is the thread that started the program unless rebound (tests, or
// an application that creates its windows on another thread).
void BindUiThreadToCurrent();
bool IsUiThread();

// Called from the posting thread after each append, so an event loop can schedule a drain.
void SetUiWaker(std::function<void()> waker);
// Receives the message of an exception that escaped a queued procedure.
void SetUiErrorReporter(std::function<void(const std::string&)> reporter);

std::size_t PendingUiCount();
// Blocks until the queue holds at least one procedure or `timeout` has passed.
bool WaitForUiWork(std::chrono::milliseconds timeout);
