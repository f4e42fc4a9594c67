#include "platform/uTimedRun.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Reads until the writers close the pipe or the deadline passes.
void ReadUntil(int fd, Clock::time_point deadline, std::size_t maxOutput, std::string& output) {
  char buffer[4096];
  for (;;) {
    const auto left = Left(deadline);
    if (left.count() == 0) return;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the loop head sees the deadline
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    const std::size_t room = maxOutput - std::min(maxOutput, output.size());
    output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
}

}  // namespace

TTimedRunResult RunWithTimeLimit(const TSpawnRequest& request, std::chrono::milliseconds limit,
                                 std::size_t maxOutput) {
  TTimedRunResult result;
  const Clock::time_point deadline = Clock::now() + limit;
  std::optional<TChildProcess> child = TChildProcess::Spawn(request, result.SpawnError);
  if (!child) {
    if (result.SpawnError == 0) result.SpawnError = EIO;
    return result;
  }
  ReadUntil(child->ReadFd(), deadline, maxOutput, result.Output);
  child->CloseReadFd();
  if (!child->WaitFor(Left(deadline))) {
    result.TimedOut = true;
    child->Kill();
    child->WaitFor(std::chrono::milliseconds(3000));
    return result;
  }
  if (const auto status = child->ExitStatus()) {
    if (WIFEXITED(*status)) result.ExitCode = WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) result.Signal = WTERMSIG(*status);
  }
  return result;
}
