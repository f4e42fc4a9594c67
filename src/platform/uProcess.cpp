#include "platform/uProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/uWorkers.h"

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the child between fork and exec only async-signal-safe calls are allowed.
[[noreturn]] void ChildFail(int errorFd) {
  int code = errno;
  ssize_t ignored = ::write(errorFd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty PATH entry means the current folder.
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

TChildProcess::TChildProcess(TChildProcess&& other) noexcept
    : FPid(other.FPid), FReadFd(other.FReadFd), FStatus(other.FStatus) {
  other.FPid = -1;
  other.FReadFd = -1;
}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    FPid = other.FPid;
    FReadFd = other.FReadFd;
    FStatus = other.FStatus;
    other.FPid = -1;
    other.FReadFd = -1;
  }
  return *this;
}

TChildProcess::~TChildProcess() { Release(); }

void TChildProcess::Release() {
  if (FPid > 0 && !FStatus) {
    ::kill(FPid, SIGKILL);
    // A killed process is normally gone at once; one stuck in the kernel (a wedged
    // driver) must not freeze the caller, so a thread of its own waits for it then.
    if (!WaitFor(std::chrono::milliseconds(1000))) {
      const pid_t pid = FPid;
      StartWorker([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      });
    }
  }
  FPid = -1;
  CloseFd(FReadFd);
}

void TChildProcess::CloseReadFd() { CloseFd(FReadFd); }

std::optional<TChildProcess> TChildProcess::Spawn(const TSpawnRequest& request, int& errorCode,
                                                  TSpawnStage* failedStage) {
  errorCode = 0;
  if (failedStage) *failedStage = TSpawnStage::Start;
  if (request.Argv.empty()) {
    errorCode = EINVAL;
    return std::nullopt;
  }
  std::string program = FindOnPath(request.Argv[0]);
  if (program.empty()) {
    errorCode = ENOENT;
    return std::nullopt;
  }

  // Everything the child needs is prepared before fork: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(request.Argv.size() + 1);
  for (const auto& arg : request.Argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* workDir = request.WorkDir.empty() ? nullptr : request.WorkDir.c_str();

  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    errorCode = errno;
    if (failedStage) *failedStage = TSpawnStage::Pipe;
    return std::nullopt;
  }
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    errorCode = errno;
    if (failedStage) *failedStage = TSpawnStage::Pipe;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return std::nullopt;
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    errorCode = errno;
    if (failedStage) *failedStage = TSpawnStage::Pipe;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    return std::nullopt;
  }

  const pid_t parentPid = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    errorCode = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], devNull}) ::close(fd);
    return std::nullopt;
  }
  if (pid == 0) {
    if (request.DieWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(errPipe[1]);
      if (::getppid() != parentPid) ::_exit(127);  // the parent is already gone
    }
    if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outPipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(outPipe[1], STDERR_FILENO) < 0)
      ChildFail(errPipe[1]);
    // Descriptors that libraries opened without close-on-exec (sockets of a transfer in
    // flight) must not live on in the child. Older kernels lack the flag: then nothing.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // A parent that ignores SIGPIPE must not hand that on to the server.
    ::signal(SIGPIPE, SIG_DFL);
    if (workDir && ::chdir(workDir) != 0) ChildFail(errPipe[1]);
    ::execv(program.c_str(), argv.data());
    ChildFail(errPipe[1]);
  }

  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(devNull);

  int childErrno = 0;
  ssize_t got;
  do {
    got = ::read(errPipe[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  ::close(errPipe[0]);

  TChildProcess child;
  child.FPid = pid;
  child.FReadFd = outPipe[0];
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    // exec failed: reap the child, which has already exited, and report its errno.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.FStatus = status;
    errorCode = childErrno != 0 ? childErrno : ENOEXEC;
    return std::nullopt;
  }
  return child;
}

bool TChildProcess::IsAlive() {
  if (FPid <= 0 || FStatus) return false;
  int status = 0;
  pid_t r = ::waitpid(FPid, &status, WNOHANG);
  if (r == 0) return true;
  if (r == FPid) FStatus = status;
  else FStatus = 0;  // not our child any more (should not happen); treat as ended
  return false;
}

void TChildProcess::Kill() {
  if (FPid > 0 && !FStatus) ::kill(FPid, SIGKILL);
}

bool TChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (FPid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  while (IsAlive()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  return true;
}
