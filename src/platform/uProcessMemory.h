#pragma once
// How much memory another process holds, as the system reports it.

#include <cstdint>
#include <optional>

// The resident memory of process `pid` in bytes (VmRSS); nothing when the process is gone
// or the system does not say.
std::optional<int64_t> ProcessResidentBytes(int64_t pid);
