#pragma once
// What `llama-server --version` says about an engine build.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct TEngineVersion {
  int64_t Build = 0;  // 4748 in "version: 4748 (c392e5094)"
  std::string Hash;   // "c392e5094"
  std::string Line;   // the line as printed, without its line end
};

// The "version: <build> (<hash>)" line among the lines of `output` (llama.cpp prints
// device and build lines around it); nullopt when there is none.
std::optional<TEngineVersion> ParseVersionOutput(const std::string& output);

// How long an engine gets to answer --version.
inline constexpr std::chrono::milliseconds kVersionCheckLimit{10000};

// Runs `<exePath> --version` in the executable's folder and requires it to end with
// exit code 0 within `limit` and to print a version line. Throws EAppError saying
// what went wrong: it could not be started, did not answer in time, ended with an error
// or printed no version.
TEngineVersion CheckEngineVersion(const std::string& exePath,
                                  std::chrono::milliseconds limit = kVersionCheckLimit);
