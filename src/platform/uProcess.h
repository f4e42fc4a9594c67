#pragma once
// Child processes started from an argument vector (never through a shell), with
// standard output and standard error on one pipe and no standard input.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct TSpawnRequest {
  // Argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> Argv;
  // Working directory of the child; empty keeps the parent's.
  std::string WorkDir;
  // The child gets SIGKILL when the spawning thread's process goes away.
  bool DieWithParent = true;
};

// Where a failed Spawn stopped: setting up the output pipe (and the standard
// descriptors), or creating and starting the child.
enum class TSpawnStage { Pipe, Start };

// Owns one child and the parent's read end of its output pipe. Destroying it kills
// and reaps a child that is still there, so no zombie and no descriptor is left.
class TChildProcess {
 public:
  TChildProcess() = default;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  TChildProcess(TChildProcess&& other) noexcept;
  TChildProcess& operator=(TChildProcess&& other) noexcept;
  ~TChildProcess();

  // Starts the child. On failure returns nullopt and sets `errorCode` to the errno
  // of the failing step (a failed exec is reported from the child through a pipe), and
  // `failedStage`, when given, to the step that failed.
  static std::optional<TChildProcess> Spawn(const TSpawnRequest& request, int& errorCode,
                                            TSpawnStage* failedStage = nullptr);

  pid_t Pid() const { return FPid; }
  // The parent's read end of the output pipe (close-on-exec); -1 once closed.
  int ReadFd() const { return FReadFd; }
  void CloseReadFd();

  // True while the child has not ended; reaps it (and keeps its status) once it has.
  bool IsAlive();
  // Sends SIGKILL to a child not yet reaped.
  void Kill();
  // Waits up to `timeout` for the child to end and reaps it; true when reaped.
  bool WaitFor(std::chrono::milliseconds timeout);
  // The wait status once reaped.
  std::optional<int> ExitStatus() const { return FStatus; }

 private:
  void Release();
  pid_t FPid = -1;
  int FReadFd = -1;
  std::optional<int> FStatus;
};

// Looks `name` up on PATH the way a shell would; a name holding a slash is returned
// as it is. Empty when nothing executable is found.
std::string FindOnPath(const std::string& name);
