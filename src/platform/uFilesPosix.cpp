#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/uErrors.h"
#include "platform/uFileChecks.h"
#include "platform/uFiles.h"
#include "platform/uPaths.h"

namespace fs = std::filesystem;

namespace {

// `name` with `suffix` added, cut to the file system's limit when needed: a hash of the
// whole name keeps apart names cut alike.
std::string NameWithSuffix(std::string name, const std::string& suffix, std::size_t limit) {
  constexpr std::size_t kHashLength = 17;  // "~" and 16 hexadecimal digits
  if (name.size() + suffix.size() > limit && limit > suffix.size() + kHashLength) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    char tail[kHashLength + 1];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    std::size_t keep = limit - suffix.size() - kHashLength;
    // Not inside a UTF-8 character: the name stays readable text.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep) + tail;
  }
  return name + suffix;
}

std::size_t LimitFor(const fs::path& finalPath) {
  const std::string folder = finalPath.parent_path().string();
  return FileNameLimit(folder.empty() ? "." : folder);
}

// The stem both "<stem>.part" and "<stem>.part.meta" share: cut for the longer one.
std::string PartStem(const std::string& finalPath) {
  const fs::path path(finalPath);
  const std::string meta = ".part.meta";
  std::string name = NameWithSuffix(path.filename().string(), meta, LimitFor(path));
  name.resize(name.size() - meta.size());
  return (path.parent_path() / name).string();
}

struct stat StatOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) info.st_ino = 0;
  return info;
}

// Why a write failed, in the user's words; the code for a cause without them.
std::string WriteFailureText(int error) {
  return KnownWriteFailureText(error).value_or("errore del sistema (codice " +
                                               std::to_string(error) + ")");
}

// `what` ("Scrittura di X non riuscita") with the cause of `error` (an errno value).
[[noreturn]] void ThrowWriteFailure(const std::string& what, int error) {
  throw EFileWriteError(what + ": " + WriteFailureText(error), std::strerror(error));
}

}  // namespace

// ---- Partial file ----

// Asks the kernel, on a thread of its own, to start writing each finished stretch of the
// file to disk while the download goes on, so the flush before the rename finds little
// left to do (with the usual dirty-page limits a whole model would wait for it). Only a
// start is asked for and nothing waits on it here: the flush in Commit is what makes the
// file safe, and a system without the call just leaves everything to that flush.
class TPartFile::TWriteBack {
 public:
  static constexpr int64_t kStretch = 16 << 20;

  explicit TWriteBack(int handle) : FHandle(handle) {
    FThread = std::thread([this] { Run(); });
  }
  TWriteBack(const TWriteBack&) = delete;
  TWriteBack& operator=(const TWriteBack&) = delete;
  ~TWriteBack() {
    {
      std::lock_guard lock(FMutex);
      FStopping = true;
    }
    FWake.notify_one();
    FThread.join();
  }

  // The file now ends at `end` (after a restart it may be shorter than before).
  void Reached(int64_t end) {
    {
      std::lock_guard lock(FMutex);
      FEnd = end;
      if (FStarted > end) FStarted = end;
    }
    FWake.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(FMutex);
    for (;;) {
      FWake.wait(lock, [this] { return FStopping || FEnd - FStarted >= kStretch; });
      if (FStopping) return;
      const int64_t from = FStarted;
      const int64_t to = FEnd;
      lock.unlock();
#ifdef __linux__
      ::sync_file_range(FHandle, from, to - from, SYNC_FILE_RANGE_WRITE);
#endif
      lock.lock();
      if (FEnd >= to) FStarted = std::max(FStarted, to);  // else the file was started again
    }
  }

  const int FHandle;
  std::mutex FMutex;
  std::condition_variable FWake;
  int64_t FStarted = 0;  // write-back asked for up to here
  int64_t FEnd = 0;
  bool FStopping = false;
  std::thread FThread;  // last: started once everything it uses exists
};

TPartFile::TPartFile(std::string finalPath, std::chrono::milliseconds lockWait)
    : FFinalPath(std::move(finalPath)) {
  const std::string stem = PartStem(FFinalPath);
  FPartPath = stem + ".part";
  FMetaPath = stem + ".part.meta";
  struct stat before {};
  const bool existedBefore = ::lstat(FFinalPath.c_str(), &before) == 0;
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  for (;;) {
    // Made here rather than by mkstemps, which would leave every model readable by its
    // owner only: the file gets the usual mode less the umask.
    FHandle = ::open(FPartPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (FHandle < 0) ThrowWriteFailure("Impossibile creare il file " + FPartPath, errno);
    bool locked = false;
    for (;;) {
      if (::flock(FHandle, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!locked) {
      ::close(FHandle);
      FHandle = -1;
      throw EAppError("Il file " + FFinalPath +
                      " è già in download in un'altra finestra o in un altro programma: "
                      "attendi che finisca.");
    }
    // The holder may have removed the file while this one waited: the lock is then on
    // a file nobody else sees; open the name again.
    struct stat named {};
    const struct stat held = StatOf(FHandle);
    if (::lstat(FPartPath.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      break;
    ::close(FHandle);
    FHandle = -1;
  }
  struct stat after {};
  if (::lstat(FFinalPath.c_str(), &after) == 0)
    FDestinationReplaced =
        !existedBefore || after.st_ino != before.st_ino || after.st_dev != before.st_dev;
  const off_t end = ::lseek(FHandle, 0, SEEK_END);
  if (end < 0)
    throw EAppError("Impossibile leggere il file " + FPartPath + ": " + std::strerror(errno));
  FWritten = FHandedOn = end;
}

TPartFile::~TPartFile() {
  FWriteBack.reset();  // it uses the handle
  // Nothing to resume in an empty file: it goes, while still locked.
  if (!FGone && FHandle >= 0 && StatOf(FHandle).st_size == 0) RemoveFiles();
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TPartFile::Size() const { return FHandle >= 0 ? FWritten : 0; }

std::string TPartFile::Validator() const {
  std::ifstream in(FMetaPath, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return line;
}

void TPartFile::Restart(const std::string& validator) {
  if (::ftruncate(FHandle, 0) != 0 || ::lseek(FHandle, 0, SEEK_SET) < 0)
    ThrowWriteFailure("Scrittura di " + FPartPath + " non riuscita", errno);
  FWritten = FHandedOn = 0;
  if (FWriteBack) FWriteBack->Reached(0);
  std::error_code ignored;
  fs::remove(FMetaPath, ignored);
  if (validator.empty()) return;
  std::ofstream out(FMetaPath, std::ios::binary | std::ios::trunc);
  out << validator << '\n';
  if (!out.flush()) throw EAppError("Scrittura di " + FMetaPath + " non riuscita.");
}

// The client hands over pieces of up to its receive buffer; they go straight to the
// file, without another copy.
void TPartFile::Write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(FHandle, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) ThrowWriteFailure("Scrittura di " + FPartPath + " non riuscita", errno);
    data += written;
    size -= static_cast<std::size_t>(written);
    FWritten += written;
  }
  if (FWritten - FHandedOn < TWriteBack::kStretch) return;
  FHandedOn = FWritten;
  try {
    if (!FWriteBack) FWriteBack = std::make_unique<TWriteBack>(FHandle);
  } catch (const std::system_error&) {
    return;  // no thread to be had: the flush in Commit does it all
  }
  FWriteBack->Reached(FWritten);
}

std::size_t TPartFile::ReadAt(int64_t offset, char* buffer, std::size_t size) const {
  for (;;) {
    const ssize_t got = ::pread(FHandle, buffer, size, offset);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR)
      throw EAppError("Impossibile leggere il file " + FPartPath + ": " + std::strerror(errno));
  }
}

void TPartFile::RemoveFiles() {
  std::error_code ignored;
  fs::remove(FPartPath, ignored);
  fs::remove(FMetaPath, ignored);
  FGone = true;
}

void TPartFile::Discard() {
  if (!FGone) RemoveFiles();
}

void TPartFile::Commit() {
  FWriteBack.reset();
  // Some file systems report a full disk only when the file is closed.
  if (::fsync(FHandle) != 0 && errno != EINVAL)
    ThrowWriteFailure("Scrittura di " + FPartPath + " non riuscita", errno);
  std::error_code error;
  fs::rename(FPartPath, FFinalPath, error);
  if (error) ThrowWriteFailure("Impossibile salvare il file " + FFinalPath, error.value());
  FGone = true;
  fs::remove(FMetaPath, error);
  ::close(FHandle);
  FHandle = -1;
}

void RemoveOldPartFiles(const std::string& finalPath) {
  const fs::path path(finalPath);
  constexpr std::size_t kUniqueSuffix = 12;  // ".XXXXXX.part"
  const std::string stem =
      NameWithSuffix(path.filename().string(), std::string(kUniqueSuffix, '.'), LimitFor(path));
  const std::string prefix = stem.substr(0, stem.size() - kUniqueSuffix) + ".";
  std::error_code error;
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + kUniqueSuffix - 1 || name.rfind(prefix, 0) != 0 ||
        !name.ends_with(".part"))
      continue;
    const std::string unique = name.substr(prefix.size(), 6);
    if (!std::all_of(unique.begin(), unique.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; }))
      continue;
    std::error_code ignored;
    if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored))
      fs::remove(entry.path(), ignored);
  }
}

// ---- Private temporary folder ----

namespace {

constexpr const char* kTempPrefix = "tovimere-";

// "tovimere-" and the six letters or digits mkdtemp puts in place of "XXXXXX".
bool IsPrivateTempName(const std::string& name) {
  const std::string prefix = kTempPrefix;
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// Whether `path` still names the folder open as `fd`.
bool StillNamed(int fd, const std::string& path) {
  struct stat named {};
  const struct stat held = StatOf(fd);
  return ::lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
         named.st_dev == held.st_dev;
}

}  // namespace

TPrivateTempFolder::TPrivateTempFolder() {
  for (int attempt = 1;; ++attempt) {
    std::string pattern = PathJoin(TempFolder(), std::string(kTempPrefix) + "XXXXXX");
    if (!::mkdtemp(pattern.data()))
      throw EAppError("Impossibile creare una cartella temporanea in " + TempFolder() + ": " +
                      std::strerror(errno));
    // Locked while this object lives, so that no other installation takes it for the
    // leftover of a killed one; the lock goes with the process, however it ends. One
    // that took it in the moment before the lock removed it: a new one is made.
    FLock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (FLock >= 0) {
      while (::flock(FLock, LOCK_EX) != 0 && errno == EINTR) {
      }
      if (StillNamed(FLock, pattern)) {
        FPath = pattern;
        return;
      }
      ::close(FLock);
      FLock = -1;
    }
    if (attempt == 10)
      throw EAppError("Impossibile creare una cartella temporanea in " + TempFolder() +
                      ": è stata rimossa appena creata.");
  }
}

TPrivateTempFolder::~TPrivateTempFolder() {
  std::error_code ignored;
  fs::remove_all(FPath, ignored);
  if (FLock >= 0) ::close(FLock);
}

void RemoveStalePrivateTempFolders() noexcept {
  try {
    const std::string base = TempFolder();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
      const std::string name = entry.path().filename().string();
      if (!IsPrivateTempName(name)) continue;
      const std::string path = PathJoin(base, name);
      // Never through a link, and only this user's own.
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      // Held while removed: a process that made the folder just now and waits for the
      // lock finds it gone and makes another.
      if (StatOf(fd).st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
          StillNamed(fd, path)) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
      ::close(fd);
    }
  } catch (...) {
    // A clean-up that cannot be done now is done by a later installation.
  }
}

std::optional<std::string> KnownWriteFailureText(int error) {
  switch (error) {
    case ENOSPC: return "spazio esaurito sul disco";
    case EDQUOT: return "quota del disco superata";
    case EFBIG: return "superata la dimensione massima consentita per un file";
    case EROFS: return "il disco è in sola lettura";
    case EACCES:
    case EPERM: return "permesso negato";
    case EIO: return "errore di scrittura sul disco";
    default: return std::nullopt;
  }
}
