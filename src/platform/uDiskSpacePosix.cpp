/*
 * Asks statvfs for the space left to unprivileged users under a path, climbing one folder at a
 * time while the path does not exist yet, and caps the byte count at the int64 maximum.
 */
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "platform/uDiskSpace.h"

std::optional<int64_t> AvailableBytes(const std::string& path) {
  std::string current = path.empty() ? std::string(".") : path;
  while (true) {
    struct statvfs info {};
    if (::statvfs(current.c_str(), &info) == 0) {
      // f_bavail: the blocks left for unprivileged users (f_bfree counts the reserve).
      const unsigned long long bytes =
          static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
      constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
      return static_cast<int64_t>(bytes > kMax ? kMax : bytes);
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // Up one folder: strip trailing slashes, then the last component.
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    const std::size_t slash = current.rfind('/');
    // A relative name climbs to the current folder, e.g. "a/b" to "a" to "."; an absolute one ends
    // at "/", and a failure there leaves nothing more to ask.
    if (slash == std::string::npos) {
      if (current == ".") return std::nullopt;
      current = ".";
    } else if (slash == 0) {
      if (current == "/") return std::nullopt;
      current = "/";
    } else {
      current.erase(slash);
    }
  }
}
