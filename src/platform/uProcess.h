#pragma once
// Child processes started from an argument vector (never through a shell), with
// standard output and standard error on one pipe and no standard input.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TSpawnRequest {
  // Argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> Argv;
  // Working directory of the child; empty keeps the parent's.
  std::string WorkDir;
  // The child is killed when the spawning thread's process goes away.
  bool DieWithParent = true;
  // The child ignores SIGPIPE: for a server whose clients may vanish mid-answer, which
  // would otherwise kill it.
  bool IgnoreBrokenPipe = false;
};

// Where a failed Spawn stopped: setting up the output pipe (and the standard
// descriptors), or creating and starting the child.
enum class TSpawnStage { Pipe, Start };

// The parent's end of a child's output. A read waits for output, the end of the output,
// a wake-up from another thread or a time limit, whichever comes first.
class TOutputPipe {
 public:
  enum class TStatus {
    Data,      // `Count` bytes were read
    Ended,     // the output is closed (or broken): nothing more will come
    TimedOut,  // the limit passed, or (once woken) nothing was there
    Woken      // Wake was called
  };
  struct TRead {
    TStatus Status = TStatus::Ended;
    std::size_t Count = 0;
  };

  TOutputPipe();
  TOutputPipe(TOutputPipe&&) noexcept;
  TOutputPipe& operator=(TOutputPipe&&) noexcept;
  ~TOutputPipe();

  // Reads what is there into `buffer`; waits up to `timeout` (nullopt: without limit)
  // for something to happen first. Once Wake has been called, reads no longer wait:
  // each takes only what is there now. A closed pipe reads as Ended.
  TRead Read(char* buffer, std::size_t size,
             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // From any thread: a Read in progress returns Woken, and later ones do not wait.
  void Wake();
  // Releases the pipe; a child still writing then gets a broken pipe.
  void Close();
  bool IsOpen() const;

 private:
  friend class TChildProcess;
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

struct TSpawnResult;

// How a child ended: its exit code, or the signal that killed it.
struct TProcessExit {
  bool Signaled = false;
  int Code = 0;  // exit code, or signal number when Signaled
};

// Owns one child and the parent's end of its output. Destroying it kills and reaps a
// child that is still there, so no zombie and no descriptor is left.
class TChildProcess {
 public:
  TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  TChildProcess(TChildProcess&& other) noexcept;
  TChildProcess& operator=(TChildProcess&& other) noexcept;
  ~TChildProcess();

  // Starts the child; on failure the result holds no child, the system's error code
  // of the failing step (a failed exec is reported from the child) and the step.
  static TSpawnResult Spawn(const TSpawnRequest& request);

  // The process id, for messages and checks from outside.
  int64_t Id() const;
  // The child's output; closed after CloseOutput. It stays where it is when the child
  // object is moved, so a reader on another thread may keep using it.
  TOutputPipe& Output();
  void CloseOutput();

  // True while the child has not ended; reaps it (and keeps its status) once it has.
  bool IsAlive();
  // Kills a child not yet reaped, at once (it gets no chance to clean up).
  void Kill();
  // Kills the child and every process it started (and they started), so that none of
  // them can outlive it holding the output open.
  void KillTree();
  // Waits up to `timeout` for the child to end and reaps it; true when reaped.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Once reaped: the exit code of a child that ended by itself, or 128 + the signal
  // number of one that was killed (as a shell reports it).
  std::optional<int> ExitCode() const;
  // Once reaped: whether a signal ended the child, and the code or the signal.
  std::optional<TProcessExit> Exit() const;

 private:
  void Release();
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

struct TSpawnResult {
  std::optional<TChildProcess> Child;  // empty when the start failed
  int ErrorCode = 0;                   // the system's error code of the failing step
  TSpawnStage Stage = TSpawnStage::Start;

  explicit operator bool() const { return Child.has_value(); }
  TChildProcess* operator->() { return &*Child; }
  TChildProcess& operator*() { return *Child; }
};

// Looks `name` up on PATH the way a shell would; a name holding a slash is returned
// as it is. Empty when nothing executable is found.
std::string FindOnPath(const std::string& name);
