/*
 * Compares a needed byte count with the free space of the destination volume and raises EAppError
 * with a readable message when it falls short.
 */
#include "core/uFreeSpace.h"

#include "core/uByteSize.h"
#include "platform/uDiskSpace.h"
#include "platform/uErrors.h"

std::optional<std::string> FreeSpaceShortage(int64_t needed, int64_t available) {
  if (needed <= available) return std::nullopt;
  // Two decimals: the two sizes are often close, and one decimal could show them equal.
  return "Spazio su disco insufficiente: servono " + FormatByteSize(needed, 2) + ", disponibili " +
         FormatByteSize(available, 2) + ".";
}

void CheckFreeSpace(const std::string& path, int64_t needed) {
  // A zero or negative need never blocks anything and skips the disk query.
  if (needed <= 0) return;
  const auto available = AvailableBytes(path);
  // When the free space cannot be read, the download goes ahead unchecked.
  if (!available) return;
  if (const auto shortage = FreeSpaceShortage(needed, *available)) throw EAppError(*shortage);
}

int64_t EngineSpaceNeeded(int64_t archiveSize, int64_t archiveBytesLeft) {
  constexpr int64_t kUnpackedFactor = 3;
  // For example, a 500 MB archive with 200 MB still to fetch needs 200 + 3 × 500 = 1700 MB.
  return archiveBytesLeft + kUnpackedFactor * archiveSize;
}
