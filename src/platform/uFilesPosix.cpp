#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uPaths.h"

namespace fs = std::filesystem;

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
    FPartPath = FFinalPath + "." + unique + ".part";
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
