#include "discovery/uModelScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/uNumberFormat.h"
#include "platform/uPaths.h"

namespace {

constexpr int64_t kBytesPerMB = 1048576;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The mask "*.gguf", ignoring letter case.
bool MatchesGgufMask(const char* name) {
  static constexpr char kExtension[] = ".gguf";
  constexpr std::size_t kLength = sizeof kExtension - 1;
  std::size_t length = std::strlen(name);
  if (length < kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i)
    if (AsciiLower(name[length - kLength + i]) != kExtension[i]) return false;
  return true;
}

unsigned char TypeFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// Walks one folder (taking ownership of `dirFd`) in the order the file system lists it;
// a subfolder is walked where it comes in the listing. Links to folders are not followed,
// so a link loop cannot make the walk endless.
void WalkFolder(int dirFd, const std::string& dirPath, std::vector<TModelInfo>& models) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  const int fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = TypeFromMode(st.st_mode);
    }

    if (type == DT_DIR) {
      // O_NOFOLLOW: an entry swapped for a link meanwhile is not followed either.
      int subFd = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (subFd >= 0) WalkFolder(subFd, PathJoin(dirPath, name), models);
      continue;  // an unreadable subfolder contributes nothing
    }
    if ((type != DT_REG && type != DT_LNK) || !MatchesGgufMask(name)) continue;

    int64_t sizeMB = 0;
    struct stat st;
    if (::fstatat(fd, name, &st, 0) == 0) {
      if (!S_ISREG(st.st_mode)) continue;  // a link to a folder or a device is no model
      sizeMB = static_cast<int64_t>(st.st_size) / kBytesPerMB;
    } else if (type == DT_LNK) {
      continue;  // a dangling link
    }
    models.push_back(TModelInfo{name, PathJoin(dirPath, name), sizeMB});
  }
  ::closedir(dir);
}

}  // namespace

std::vector<TModelInfo> ScanModels(const std::string& folder) {
  std::vector<TModelInfo> models;
  if (!DirectoryExists(folder)) return models;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return models;
  WalkFolder(fd, folder, models);
  return models;
}

std::string FormatSizeMB(int64_t sizeMB) {
  if (sizeMB < 1024) return std::to_string(sizeMB) + " MB";
  return FormatFixed(static_cast<double>(sizeMB) / 1024.0, 2) + " GB";
}
