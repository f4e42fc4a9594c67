#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/uNumberFormat.h"
#include "platform/uErrors.h"
#include "platform/uPaths.h"
#include "platform/uUiQueue.h"

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  std::string pattern = TempFolder() + "tovimere-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = IncludeTrailingDelimiter(pattern);
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(FPath, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(FPath, ec);
}

std::string TTempDir::operator/(const std::string& name) const { return PathJoin(FPath, name); }

std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return tree;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(folder).string();
    if (it->is_symlink())
      tree[relative] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[relative] = "folder";
    else
      tree[relative] = ReadFile(it->path().string());
  }
  return tree;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

bool PumpUiUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // In turns, as the window's event loop drains: a thread that posts as fast as the
    // drain runs (a server printing without end) would otherwise keep one drain going,
    // and the condition unasked, for as long as it prints.
    const bool more = RunPendingUiFor(std::chrono::milliseconds(10));
    if (condition()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (more) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    WaitForUiWork(std::min(left, std::chrono::milliseconds(20)));
  }
}

std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EAppError& e) {
    return e.what();
  }
  return "(no error)";
}

static int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

int OpenDescriptorCount() { return CountEntries("/proc/self/fd") - 1; /* the listing's own */ }
int ThreadCount() { return CountEntries("/proc/self/task"); }

namespace {

// Runs `prepare` then, when it answered "", `work` in a forked child; passes back the
// child's answer, or how it ended when a signal killed it.
std::string RunInChild(const std::function<std::string()>& prepare,
                       const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = prepare();
    if (result.empty()) {
      try {
        result = work();
      } catch (const std::exception& error) {
        result = std::string("exception: ") + error.what();
      }
    }
    for (std::size_t done = 0; done < result.size();) {
      const ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // What a failed expectation printed in the child is not lost.
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return output;
}

}  // namespace

std::string RunUnderFileSizeLimit(long fileSizeLimit, const std::function<std::string()>& work) {
  return RunInChild(
      [fileSizeLimit]() -> std::string {
        const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "setrlimit failed";
      },
      work);
}

std::string RunAsOrdinaryUser(const std::function<std::string()>& work,
                              const std::vector<std::string>& owned) {
  if (::geteuid() != 0) return RunInChild([] { return std::string(); }, work);
  for (const auto& path : owned)
    if (::chown(path.c_str(), kNobodyId, kNobodyId) != 0) return "chown failed: " + path;
  return RunInChild(
      []() -> std::string {
        const bool dropped =
            ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyId) == 0 && ::setuid(kNobodyId) == 0;
        return dropped ? "" : "cannot drop privileges";
      },
      work);
}

namespace {

// Ports below the system's own range for port-0 binds and outgoing connections
// (32768 and up on Linux), and above the usual fixed services.
constexpr int kReservedFirst = 20000;
constexpr int kReservedCount = 10000;

bool CanBindLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TReservedPort::TReservedPort() {
  // A different starting point per process keeps parallel test programs apart at once;
  // the lock settles the rare meeting.
  const int start = static_cast<int>(::getpid()) % kReservedCount;
  for (int i = 0; i < kReservedCount; ++i) {
    const int port = kReservedFirst + (start + i) % kReservedCount;
    // One folder for every test process, whatever TMPDIR each was given.
    const std::string lockPath = "/tmp/tovimere-test-port-" + std::to_string(port);
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && CanBindLoopback(port)) {
      FLock = fd;
      FPort = port;
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("no test port could be reserved");
}

TReservedPort::~TReservedPort() {
  if (FLock >= 0) ::close(FLock);
}

TListeningSocket::TListeningSocket(bool ipv6) {
  FFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd < 0) return;
  sockaddr_storage addr{};
  socklen_t len;
  if (!ipv6) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(FFd, 1) != 0 ||
      ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Close();
    return;
  }
  FPort = ntohs(!ipv6 ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                      : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

TListeningSocket::~TListeningSocket() { Close(); }

void TListeningSocket::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

TSeparatorScope::TSeparatorScope(char separator) : FOld(DecimalSeparator()) {
  SetDecimalSeparator(separator);
}
TSeparatorScope::~TSeparatorScope() { SetDecimalSeparator(FOld); }

namespace {
void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}
}  // namespace

TEnvScope::TEnvScope(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& variables) {
  for (const auto& [name, value] : variables) {
    const char* old = std::getenv(name.c_str());
    FOld.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    SetOrUnset(name, value);
  }
}
TEnvScope::~TEnvScope() {
  for (auto it = FOld.rbegin(); it != FOld.rend(); ++it) SetOrUnset(it->first, it->second);
}
