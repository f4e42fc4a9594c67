#pragma once
// Small helpers shared by the fuzz targets (header only: every fuzz_*.cpp is a program).

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Stops the run with a message libFuzzer records as a crash, with the input kept.
#define FUZZ_CHECK(condition, message)                                          \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "fuzz check failed: %s: %s\n", #condition, message); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// One folder under the temporary folder for the whole run (each input clears what it
// made); removed when the run ends.
struct TFuzzFolder {
  std::string Path;
  TFuzzFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/tovimere-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    Path = pattern + "/";
  }
  ~TFuzzFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
};

inline const std::string& FuzzFolder() {
  static const TFuzzFolder folder;
  return folder.Path;
}

inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when `path` is `root` or lies under it (both normalised).
inline bool IsWithin(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto at = path.begin();
  for (const auto& part : root) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// What an extraction may leave in `dest`: regular files, folders and links that lead
// inside it, followed through other links, also when they lead to nothing yet.
inline void CheckExtractedTree(const std::filesystem::path& dest) {
  namespace fs = std::filesystem;
  if (!fs::exists(dest)) return;
  const fs::path root = fs::canonical(dest);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::file_status status = it->symlink_status();
    FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status) || fs::is_symlink(status),
               it->path().c_str());
    if (!fs::is_symlink(status)) continue;
    const fs::path target = fs::read_symlink(it->path(), error);
    FUZZ_CHECK(!error, it->path().c_str());
    const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, error);
    FUZZ_CHECK(!error && IsWithin(root, resolved), it->path().c_str());
  }
}
