#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/uErrors.h"
#include "platform/uFileChecks.h"
#include "platform/uFiles.h"
#include "platform/uPaths.h"

namespace fs = std::filesystem;

namespace {

// "<destination>.<unique>.part". When that name passes the file system's limit, the
// destination's name is cut and a hash of it whole keeps apart names cut alike.
std::string PartPath(const std::string& finalPath, const std::string& unique) {
  const fs::path path(finalPath);
  std::string name = path.filename().string();
  const std::string suffix = "." + unique + ".part";
  const std::string folder = path.parent_path().string();
  const std::size_t limit = FileNameLimit(folder.empty() ? "." : folder);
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
  return (path.parent_path() / (name + suffix)).string();
}

}  // namespace

// ---- Partial file ----

TPartFile::TPartFile(std::string finalPath) : FFinalPath(std::move(finalPath)) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  // Made here rather than by mkstemps, which would leave every model readable by its
  // owner only: the file gets the usual mode less the umask, as before.
  for (int attempt = 0; FHandle < 0; ++attempt) {
    std::string unique(6, '\0');
    for (char& c : unique) c = kLetters[pick(random)];
    FPartPath = PartPath(FFinalPath, unique);
    FHandle = ::open(FPartPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (FHandle < 0 && (errno != EEXIST || attempt == 99))
      throw EAppError("Impossibile creare il file " + FPartPath + ": " + std::strerror(errno));
  }
}

TPartFile::~TPartFile() {
  if (FHandle >= 0) ::close(FHandle);
  if (!FCommitted) {
    std::error_code ignored;
    fs::remove(FPartPath, ignored);
  }
}

// The client hands over pieces of up to its receive buffer; they go straight to the
// file, without another copy.
void TPartFile::Write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(FHandle, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      throw EAppError("Scrittura di " + FPartPath + " non riuscita: " + std::strerror(errno));
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void TPartFile::Close() {
  const int fd = FHandle;
  FHandle = -1;
  if (::close(fd) != 0)
    throw EAppError("Scrittura di " + FPartPath + " non riuscita: " + std::strerror(errno));
}

void TPartFile::Commit() {
  std::error_code error;
  fs::rename(FPartPath, FFinalPath, error);
  if (error) throw EAppError("Impossibile salvare il file " + FFinalPath + ": " + error.message());
  FCommitted = true;
}

// ---- Private temporary folder ----

TPrivateTempFolder::TPrivateTempFolder() {
  std::string pattern = PathJoin(TempFolder(), "tovimere-XXXXXX");
  if (!::mkdtemp(pattern.data()))
    throw EAppError("Impossibile creare una cartella temporanea in " + TempFolder() + ": " +
                    std::strerror(errno));
  FPath = pattern;
}

TPrivateTempFolder::~TPrivateTempFolder() {
  std::error_code ignored;
  fs::remove_all(FPath, ignored);
}
