#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/uFileChecks.h"

bool IsWriteProtected(const std::string& path) {
  // The effective ids decide, as they do for the write itself.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return false;
  return errno != ENOENT;
}

std::size_t FileNameLimit(const std::string& folder) {
  constexpr std::size_t kUsual = 255;
  errno = 0;
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kUsual;
}
