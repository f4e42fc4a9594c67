#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  // Renaming over the file needs only the folder's permission: a file this user may not
  // write (made read-only, another account's) must stay as it is.
  if (IsWriteProtected(target)) throw std::runtime_error(target + ": " + std::strerror(EACCES));
  // The replacement keeps the old file's permissions.
  mode_t mode = 0644;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) mode = old.st_mode & 07777;

  const std::string temp = target + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  try {
    WriteAll(fd, content);
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) throw std::runtime_error(std::strerror(errno));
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
