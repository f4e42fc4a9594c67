#pragma once
// Whether a download fits on the destination's file system, decided before it starts.

#include <cstdint>
#include <optional>
#include <string>

// The message when `needed` bytes do not fit in `available` ("Spazio su disco
// insufficiente: servono 4,36 GB, disponibili 1,20 GB."); nullopt when they fit.
std::optional<std::string> FreeSpaceShortage(int64_t needed, int64_t available);
// Throws EAppError with that message when `needed` bytes do not fit on the file system
// holding `path` (or its nearest existing folder); nothing when the space cannot be asked.
void CheckFreeSpace(const std::string& path, int64_t needed);

// The space an engine needs: the archive's bytes still to fetch plus its unpacked files,
// estimated at three times the archive's size.
int64_t EngineSpaceNeeded(int64_t archiveSize, int64_t archiveBytesLeft);
