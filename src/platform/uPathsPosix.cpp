/*
 * Resolves the program's folders and path text on POSIX: ChooseDataFolders picks either portable
 * folders beside the executable, found through /proc/self/exe, or XDG folders under the home
 * folder, testing writability by really creating a file. The rest are string helpers and thin
 * wrappers over std::filesystem and sysconf that answer false, a fallback path or a count of one
 * instead of throwing.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/uPaths.h"

namespace fs = std::filesystem;

std::string AppDir() {
  std::error_code ec;
  // If the link cannot be read, the current folder stands in; should that fail too, the empty path
  // gives an empty result.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return IncludeTrailingDelimiter(fs::current_path(ec).string());
  return IncludeTrailingDelimiter(exe.parent_path().string());
}

TDataFolders PortableFolders(const std::string& programFolder) {
  const std::string folder = IncludeTrailingDelimiter(programFolder);
  return {true, folder, folder};
}

TDataFolders ChooseDataFolders(const std::string& programFolder) {
  // Under /usr the package manager owns the folder: even root (who may write there) keeps
  // its settings in its own home rather than beside /usr/bin/tovimere.
  const bool systemFolder = programFolder.rfind("/usr/", 0) == 0;
  if (!systemFolder && IsFolderWritable(programFolder)) return PortableFolders(programFolder);
  return {false, IncludeTrailingDelimiter(PathJoin(UserConfigHome(), "tovimere")),
          IncludeTrailingDelimiter(PathJoin(UserDataHome(), "tovimere"))};
}

bool IsFolderWritable(const std::string& folder) {
  if (folder.empty()) return false;
  std::string name = PathJoin(folder, ".tovimere-probe-XXXXXX");
  // mkostemp picks a unique name, so the probe never collides with an existing file or another
  // probe; the creation alone answers the question.
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  unlink(name.c_str());
  return true;
}

namespace {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  // No HOME (a service, a bare environment): the account's own entry.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes is then used as the buffer size.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  // With no account entry either, the root folder is used, so the XDG defaults become /.config and
  // /.local/share.
  return "/";
}

std::string XdgHome(const char* variable, const char* fallback) {
  // A relative value counts as unset: XDG_CONFIG_HOME=conf falls back to <home>/.config.
  if (const char* value = std::getenv(variable); value && *value == '/')
    return IncludeTrailingDelimiter(value);
  return IncludeTrailingDelimiter(PathJoin(HomeFolder(), fallback));
}

}  // namespace

std::string UserConfigHome() { return XdgHome("XDG_CONFIG_HOME", ".config"); }
std::string UserDataHome() { return XdgHome("XDG_DATA_HOME", ".local/share"); }

std::string PathJoin(const std::string& first, const std::string& second) {
  if (first.empty()) return second;
  if (first.back() == kPathDelim) return first + second;
  return first + kPathDelim + second;
}

std::string IncludeTrailingDelimiter(const std::string& path) {
  if (path.empty() || path.back() == kPathDelim) return path;
  return path + kPathDelim;
}

bool IsPathRooted(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  // Any colon in second place counts, so "a:b" is rooted as well.
  return path.size() >= 2 && path[1] == ':';
}

bool HasInvalidPathChars(const std::string& path) {
  for (unsigned char c : path)
    if (c < 32) return true;
  return false;
}

std::string NormalizePath(const std::string& path) {
  if (path.empty()) return path;
  std::string result = fs::path(path).lexically_normal().string();
  // lexically_normal keeps a trailing "/" for "a/b/.."; a folder path reads better without it.
  if (result.size() > 1 && result.back() == kPathDelim) result.pop_back();
  return result;
}

std::string ExtractFilePath(const std::string& path) {
  auto pos = path.rfind(kPathDelim);
  // The delimiter is kept: "/srv/x" gives "/srv/", and "x" gives the empty text.
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string ExtractFileName(const std::string& path) {
  auto pos = path.rfind(kPathDelim);
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool DirectoryExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

std::string TempFolder() {
  std::error_code ec;
  // temp_directory_path follows TMPDIR and similar variables; when it fails, /tmp is used.
  auto dir = fs::temp_directory_path(ec);
  return IncludeTrailingDelimiter(ec ? std::string("/tmp") : dir.string());
}

int LogicalProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on error; the count is raised to at least one.
  return n > 0 ? static_cast<int>(n) : 1;
}

// The real user id, not the effective one.
std::string UserIdentity() { return std::to_string(::getuid()); }
