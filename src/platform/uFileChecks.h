#pragma once
// Questions to the file system about a file before it is written.

#include <cstddef>
#include <string>

// A file exists at `path` and this user may not write to it (its permissions, another
// account's file, a read-only mount). A missing file is not write-protected.
bool IsWriteProtected(const std::string& path);

// The longest file name, in bytes, that the file system holding `folder` takes
// (255 when it does not say).
std::size_t FileNameLimit(const std::string& folder);
