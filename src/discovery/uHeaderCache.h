#pragma once
// The GGUF headers of the models folder's files, kept between scans: a rescan reads only
// the files that changed. Shared by the threads that read headers and the one that lists.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/uGgufHeader.h"

// One GGUF file under the models folder.
struct TLibraryFile {
  // Below the models folder, with '/' between folders ("vision/foo-Q4_K_M.gguf").
  std::string RelativePath;
  std::string FullPath;
  int64_t Size = 0;
  // Modification time in nanoseconds of the file system's clock: only compared.
  int64_t ModifiedNs = 0;
};

// Headers already read, by path; an entry counts only while the file keeps the size and
// modification time it had when read. Safe to use from several threads at once.
class THeaderCache {
 public:
  using TReader = std::function<TGgufReadResult(const std::string& path)>;

  // `reader` reads one header (tests count the calls); default: ReadGgufHeaderFile.
  explicit THeaderCache(TReader reader = ReadGgufHeaderFile);

  // The header of `file`: from the cache, or read (outside the lock) and remembered,
  // errors included (an unreadable file is read again once it changes).
  TGgufReadResult Get(const TLibraryFile& file);
  // The header of `file` when the cache holds it as the file is now; never reads.
  std::optional<TGgufReadResult> Find(const TLibraryFile& file) const;
  // Drops the entries of files not in `present`, so the cache follows the folder.
  void Retain(const std::vector<TLibraryFile>& present);
  std::size_t Size() const;

 private:
  struct TEntry {
    int64_t Size = 0;
    int64_t ModifiedNs = 0;
    TGgufReadResult Result;
  };

  TReader FReader;
  mutable std::mutex FMutex;
  std::unordered_map<std::string, TEntry> FEntries;
};
