#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "platform/uProcess.h"
#include "platform/uWorkers.h"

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

// Children of `pid` (all its threads), from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> result;
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (!dir) return result;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(taskDir + "/" + entry->d_name + "/children");
    for (long child; in >> child;) result.push_back(static_cast<pid_t>(child));
  }
  ::closedir(dir);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TOutputPipe

struct TOutputPipe::TImpl {
  int ReadFd = -1;
  int WakeFd = -1;  // eventfd that ends a blocked poll()
  std::atomic<bool> Woken{false};

  ~TImpl() {
    CloseFd(ReadFd);
    CloseFd(WakeFd);
  }
};

TOutputPipe::TOutputPipe() = default;
TOutputPipe::TOutputPipe(TOutputPipe&&) noexcept = default;
TOutputPipe& TOutputPipe::operator=(TOutputPipe&&) noexcept = default;
TOutputPipe::~TOutputPipe() = default;

void TOutputPipe::Close() { FImpl.reset(); }

bool TOutputPipe::IsOpen() const { return FImpl != nullptr; }

void TOutputPipe::Wake() {
  if (!FImpl) return;
  FImpl->Woken.store(true);
  uint64_t one = 1;
  ssize_t ignored = ::write(FImpl->WakeFd, &one, sizeof one);
  (void)ignored;
}

TOutputPipe::TRead TOutputPipe::Read(char* buffer, std::size_t size,
                                     std::optional<std::chrono::milliseconds> timeout) {
  if (!FImpl) return {TStatus::Ended, 0};
  for (;;) {
    // Once woken: take only what is ready now.
    const bool woken = FImpl->Woken.load();
    std::array<pollfd, 2> fds = {{{FImpl->ReadFd, POLLIN, 0}, {FImpl->WakeFd, POLLIN, 0}}};
    int wait = -1;
    if (woken)
      wait = 0;
    else if (timeout)
      wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout->count(), 0));
    int ready = ::poll(fds.data(), woken ? 1 : 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {TStatus::Ended, 0};
    }
    if (fds[0].revents == 0) {
      if (!woken && fds[1].revents != 0) return {TStatus::Woken, 0};
      return {TStatus::TimedOut, 0};
    }
    ssize_t got = ::read(FImpl->ReadFd, buffer, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return {TStatus::Ended, 0};  // end of output (or a broken pipe)
    return {TStatus::Data, static_cast<std::size_t>(got)};
  }
}

// ---------------------------------------------------------------------------------------
// TChildProcess

struct TChildProcess::TImpl {
  pid_t Pid = -1;
  std::optional<int> Status;  // the wait status once reaped
  TOutputPipe Output;
};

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

TChildProcess::TChildProcess() = default;

TChildProcess::TChildProcess(TChildProcess&& other) noexcept : FImpl(std::move(other.FImpl)) {}

TChildProcess& TChildProcess::operator=(TChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    FImpl = std::move(other.FImpl);
  }
  return *this;
}

TOutputPipe& TChildProcess::Output() {
  // A moved-from or empty child has no output: reads of this one end at once.
  static thread_local TOutputPipe closed;
  return FImpl ? FImpl->Output : closed;
}

void TChildProcess::CloseOutput() {
  if (FImpl) FImpl->Output.Close();
}

TChildProcess::~TChildProcess() { Release(); }

int64_t TChildProcess::Id() const { return FImpl ? FImpl->Pid : -1; }

std::optional<int> TChildProcess::ExitCode() const {
  if (!FImpl || !FImpl->Status) return std::nullopt;
  const int status = *FImpl->Status;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

std::optional<TProcessExit> TChildProcess::Exit() const {
  if (!FImpl || !FImpl->Status) return std::nullopt;
  const int status = *FImpl->Status;
  if (WIFSIGNALED(status)) return TProcessExit{true, WTERMSIG(status)};
  return TProcessExit{false, WEXITSTATUS(status)};
}

void TChildProcess::Release() {
  if (FImpl && FImpl->Pid > 0 && !FImpl->Status) {
    ::kill(FImpl->Pid, SIGKILL);
    // A killed process is normally gone at once; one stuck in the kernel (a wedged
    // driver) must not freeze the caller, so a thread of its own waits for it then.
    if (!WaitFor(std::chrono::milliseconds(1000))) {
      const pid_t pid = FImpl->Pid;
      StartWorker([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      });
    }
  }
  FImpl.reset();
}

TSpawnResult TChildProcess::Spawn(const TSpawnRequest& request) {
  TSpawnResult result;
  auto fail = [&result](int code, TSpawnStage stage) {
    result.ErrorCode = code;
    result.Stage = stage;
    return std::move(result);
  };
  if (request.Argv.empty()) return fail(EINVAL, TSpawnStage::Start);
  std::string program = FindOnPath(request.Argv[0]);
  if (program.empty()) return fail(ENOENT, TSpawnStage::Start);

  // Everything the child needs is prepared before fork: it may not allocate.
  std::vector<char*> argv;
  argv.reserve(request.Argv.size() + 1);
  for (const auto& arg : request.Argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* workDir = request.WorkDir.empty() ? nullptr : request.WorkDir.c_str();
  const auto brokenPipe = request.IgnoreBrokenPipe ? SIG_IGN : SIG_DFL;

  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(errno, TSpawnStage::Pipe);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail(code, TSpawnStage::Pipe);
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int wakeFd = devNull < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (devNull < 0 || wakeFd < 0) {
    int code = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], devNull})
      if (fd >= 0) ::close(fd);
    return fail(code, TSpawnStage::Pipe);
  }

  const pid_t parentPid = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], devNull, wakeFd}) ::close(fd);
    return fail(code, TSpawnStage::Start);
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
    // A parent that ignores SIGPIPE must not hand that on to the server; a child that
    // asked to ignore it gets that, whatever the parent does.
    ::signal(SIGPIPE, brokenPipe);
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
  child.FImpl = std::make_unique<TImpl>();
  child.FImpl->Pid = pid;
  child.FImpl->Output.FImpl = std::make_unique<TOutputPipe::TImpl>();
  child.FImpl->Output.FImpl->ReadFd = outPipe[0];
  child.FImpl->Output.FImpl->WakeFd = wakeFd;
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    // exec failed: reap the child, which has already exited, and report its errno.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.FImpl->Status = status;
    return fail(childErrno != 0 ? childErrno : ENOEXEC, TSpawnStage::Start);
  }
  result.Child = std::move(child);
  return result;
}

bool TChildProcess::IsAlive() {
  if (!FImpl || FImpl->Pid <= 0 || FImpl->Status) return false;
  int status = 0;
  pid_t r = ::waitpid(FImpl->Pid, &status, WNOHANG);
  if (r == 0) return true;
  if (r == FImpl->Pid)
    FImpl->Status = status;
  else
    FImpl->Status = 0;  // not our child any more (should not happen); treat as ended
  return false;
}

void TChildProcess::Kill() {
  if (FImpl && FImpl->Pid > 0 && !FImpl->Status) ::kill(FImpl->Pid, SIGKILL);
}

// Each process is stopped before its children are listed, so none can start new ones
// meanwhile.
void TChildProcess::KillTree() {
  if (!FImpl || FImpl->Pid <= 0 || FImpl->Status) return;
  const pid_t root = FImpl->Pid;
  std::vector<pid_t> pending{root};
  std::vector<pid_t> stopped;
  std::set<pid_t> seen;
  while (!pending.empty() && stopped.size() < 4096) {
    pid_t pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    if (::kill(pid, SIGSTOP) != 0) continue;
    stopped.push_back(pid);
    for (pid_t grandChild : ChildrenOf(pid)) pending.push_back(grandChild);
  }
  for (pid_t pid : stopped)
    if (pid != root) ::kill(pid, SIGKILL);
  Kill();
}

bool TChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (!FImpl || FImpl->Pid <= 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  while (IsAlive()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  return true;
}
