#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/uErrors.h"
#include "platform/uFileChecks.h"
#include "platform/uFileSystem.h"

namespace {

void WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::strerror(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Writes `content` to the new file `temp`, flushed to disk, then renames it over `target`.
// Whatever is under the temporary name (a file a killed save left, a link someone put
// there) is removed first and never written through. `mode`: given to the file whatever
// the umask; without it the usual mode less the umask.
void WriteThenRename(const std::string& temp, const std::string& target, const std::string& content,
                     std::optional<mode_t> mode) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error(temp + ": " + std::strerror(errno));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode.value_or(0644));
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  try {
    WriteAll(fd, content);
    if ((mode && ::fchmod(fd, *mode) != 0) || ::fsync(fd) != 0)
      throw std::runtime_error(std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error(std::strerror(err));
  }
}

TEntryKind KindFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return TEntryKind::Folder;
  if (S_ISREG(mode)) return TEntryKind::File;
  if (S_ISLNK(mode)) return TEntryKind::Link;
  return TEntryKind::Other;
}

}  // namespace

void ReplaceFileContent(const std::string& path, const std::string& content) {
  // A settings file that is a link keeps being one: the file it points at is replaced.
  std::string target = path;
  std::error_code ignored;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  } else if (const int err = errno; std::filesystem::is_symlink(path, ignored)) {
    // A file put in the link's place would silently part it from where it leads.
    const std::string leadsTo = std::filesystem::read_symlink(path, ignored).string();
    if (err == ENOENT) throw EAppError("è un collegamento a \"" + leadsTo + "\", che non esiste");
    throw std::runtime_error(std::strerror(err));
  }
  // Renaming over the file needs only the folder's permission: a file this user may not
  // write (made read-only, another account's) must stay as it is.
  if (IsWriteProtected(target))
    throw std::runtime_error((target == path ? "" : target + ": ") + std::strerror(EACCES));
  // The replacement keeps the old file's permissions.
  mode_t mode = 0644;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;
  WriteThenRename(target + ".tmp", target, content, mode);
}

void ReplaceFileNotFollowing(const std::string& path, const std::string& content) {
  WriteThenRename(path + ".tmp", path, content, std::nullopt);
}

void ReplacePrivateFile(const std::string& path, const std::string& content) {
  WriteThenRename(path + ".tmp", path, content, mode_t{0600});
}

std::optional<std::string> ReadPrivateFile(const std::string& path) {
  // A secret is small: more than this is not one of ours.
  constexpr off_t kMaxSize = 64 * 1024;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) throw EAppError(path + " è un collegamento: non viene seguito.");
    throw EAppError("Impossibile leggere " + path + ": " + std::strerror(err) + ".");
  }
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw EAppError("Impossibile leggere " + path + ": " + std::strerror(errno) + ".");
  if (!S_ISREG(st.st_mode)) throw EAppError(path + " non è un file normale.");
  if (st.st_uid != ::geteuid()) throw EAppError(path + " appartiene a un altro utente.");
  if (st.st_size > kMaxSize) throw EAppError(path + " è troppo grande per essere una chiave.");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    throw EAppError("Impossibile rendere " + path +
                    " leggibile solo dal proprietario: " + std::strerror(errno) + ".");
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EAppError("Impossibile leggere " + path + ": " + std::strerror(errno) + ".");
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > static_cast<std::size_t>(kMaxSize))
      throw EAppError(path + " è troppo grande per essere una chiave.");
  }
  return content;
}

std::vector<std::string> ListFolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

struct TFolderReader::TImpl {
  DIR* Dir = nullptr;
  ~TImpl() {
    if (Dir) ::closedir(Dir);
  }

  // A reader for the open folder `fd`, which it takes over.
  static std::optional<TFolderReader> Adopt(int fd) {
    if (fd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return std::nullopt;
    }
    TFolderReader reader;
    reader.FImpl = std::make_unique<TImpl>();
    reader.FImpl->Dir = dir;
    return reader;
  }
};

TFolderReader::TFolderReader() = default;
TFolderReader::TFolderReader(TFolderReader&&) noexcept = default;
TFolderReader& TFolderReader::operator=(TFolderReader&&) noexcept = default;
TFolderReader::~TFolderReader() = default;

std::optional<TFolderReader> TFolderReader::Open(const std::string& path) {
  return TImpl::Adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<TFolderReader> TFolderReader::OpenSubfolder(const std::string& name) const {
  if (!FImpl) return std::nullopt;
  // O_NOFOLLOW: an entry swapped for a link meanwhile is not followed either.
  return TImpl::Adopt(
      ::openat(::dirfd(FImpl->Dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<TFolderEntry> TFolderReader::Next() {
  if (!FImpl) return std::nullopt;
  const int fd = ::dirfd(FImpl->Dir);
  while (dirent* entry = ::readdir(FImpl->Dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    TEntryKind kind;
    switch (entry->d_type) {
      case DT_DIR: kind = TEntryKind::Folder; break;
      case DT_REG: kind = TEntryKind::File; break;
      case DT_LNK: kind = TEntryKind::Link; break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = KindFromMode(st.st_mode);
        break;
      }
      default: kind = TEntryKind::Other;
    }
    return TFolderEntry{name, kind};
  }
  return std::nullopt;
}

std::optional<TEntryTarget> TFolderReader::Target(const std::string& name) const {
  if (!FImpl) return std::nullopt;
  struct stat st;
  if (::fstatat(::dirfd(FImpl->Dir), name.c_str(), &st, 0) != 0) return std::nullopt;
  TEntryTarget target;
  target.Kind = KindFromMode(st.st_mode);
  if (target.Kind == TEntryKind::File) target.Size = static_cast<int64_t>(st.st_size);
  return target;
}
