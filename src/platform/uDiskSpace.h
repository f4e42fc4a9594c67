#pragma once
// Free space of a file system, as an unprivileged user may use it.

#include <cstdint>
#include <optional>
#include <string>

// Bytes available to this user on the file system holding `path`, or, when `path` does
// not exist yet, its nearest existing parent folder. nullopt when no folder on the way
// can be asked (an error the caller reports; the check is then skipped).
std::optional<int64_t> AvailableBytes(const std::string& path);
