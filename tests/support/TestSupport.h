#pragma once
// Helpers shared by the tests: temporary folders and pumping the UI queue.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A fresh folder under the temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  // The folder, with a trailing delimiter.
  const std::string& Path() const { return FPath; }
  // Path joined with `name`.
  std::string operator/(const std::string& name) const;

 private:
  std::string FPath;
};

// Everything under `folder`: files with their bytes, links with their targets, folders.
// Empty when the folder does not exist.
std::map<std::string, std::string> Snapshot(const std::string& folder);

// Writes `content` to `path`, creating missing folders.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Checks `predicate` until it holds or `limit` passes, with short pauses between checks
// (the event it waits for happens in another thread or process); returns the predicate.
// The limit only ends a wait for an event that never comes: it decides no outcome.
bool WaitUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Drains the UI queue, in turns of about 10 ms with `condition` asked between them, until
// it holds or `timeout` passes; returns the condition.
// Call on the UI thread (the test's main thread).
bool PumpUiUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The message of the EAppError that `call` throws, or "(no error)".
std::string ErrorOf(const std::function<void()>& call);

// Number of open descriptors and threads of this process (for leak checks).
int OpenDescriptorCount();
int ThreadCount();

// Runs `work` in a forked child under a file-size limit of `fileSizeLimit` bytes and
// passes back what it returned, or how the child ended ("killed by signal N").
std::string RunUnderFileSizeLimit(long fileSizeLimit, const std::function<std::string()>& work);

// The unprivileged account ("nobody") a test under root runs its permission checks as.
inline constexpr unsigned kNobodyId = 65534;
// Runs `work` in a forked child as an ordinary user and passes back what it returned,
// like RunUnderFileSizeLimit. Root passes every permission check, so under root (as in
// CI) `owned` is first given to `nobody` and the child becomes `nobody`.
std::string RunAsOrdinaryUser(const std::function<std::string()>& work,
                              const std::vector<std::string>& owned = {});

// A loopback port reserved for this test process: outside the range the system hands
// out by itself (so no port-0 bind or outgoing connection of another test takes it),
// and held under a lock file, so no other test process reserves it while this object
// lives. Nothing listens on it: a server under test may bind it.
class TReservedPort {
 public:
  TReservedPort();
  ~TReservedPort();
  TReservedPort(const TReservedPort&) = delete;
  TReservedPort& operator=(const TReservedPort&) = delete;
  int Port() const { return FPort; }

 private:
  int FLock = -1;
  int FPort = 0;
};

// A socket listening on a loopback port the system picked (127.0.0.1, or ::1 with
// `ipv6`), as another program holding that port would.
class TListeningSocket {
 public:
  explicit TListeningSocket(bool ipv6 = false);
  ~TListeningSocket();
  TListeningSocket(const TListeningSocket&) = delete;
  TListeningSocket& operator=(const TListeningSocket&) = delete;
  bool Ok() const { return FFd >= 0; }
  int Port() const { return FPort; }
  void Close();

 private:
  int FFd = -1;
  int FPort = 0;
};

// Restores the decimal separator in force when it was created.
class TSeparatorScope {
 public:
  explicit TSeparatorScope(char separator);
  ~TSeparatorScope();

 private:
  char FOld;
};

// Sets (a value) or removes (nullopt) environment variables, and restores them at the end.
class TEnvScope {
 public:
  explicit TEnvScope(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& variables);
  ~TEnvScope();
  TEnvScope(const TEnvScope&) = delete;
  TEnvScope& operator=(const TEnvScope&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> FOld;
};
