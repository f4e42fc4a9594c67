/*
 * Caches GGUF header read results per file path, valid only while the file's size and modification
 * time still match. Get reads through the stored reader on a miss, Find only looks, and Retain
 * drops paths no longer present. A mutex guards the map, but Get releases it during the read, so
 * two threads can read the same file and the later store wins.
 */
#include "discovery/uHeaderCache.h"

#include <iterator>
#include <unordered_set>
#include <utility>

THeaderCache::THeaderCache(TReader reader) : FReader(std::move(reader)) {}

TGgufReadResult THeaderCache::Get(const TLibraryFile& file) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    const auto found = FEntries.find(file.FullPath);
    if (found != FEntries.end() && found->second.Size == file.Size &&
        found->second.ModifiedNs == file.ModifiedNs)
      return found->second.Result;
  }
  // Read without the lock: other threads read other files meanwhile.
  TGgufReadResult result = FReader(file.FullPath);
  std::lock_guard<std::mutex> lock(FMutex);
  FEntries[file.FullPath] = TEntry{file.Size, file.ModifiedNs, result};
  return result;
}

std::optional<TGgufReadResult> THeaderCache::Find(const TLibraryFile& file) const {
  std::lock_guard<std::mutex> lock(FMutex);
  const auto found = FEntries.find(file.FullPath);
  if (found == FEntries.end() || found->second.Size != file.Size ||
      found->second.ModifiedNs != file.ModifiedNs)
    return std::nullopt;
  return found->second.Result;
}

void THeaderCache::Retain(const std::vector<TLibraryFile>& present) {
  std::unordered_set<std::string> keep;
  for (const TLibraryFile& file : present) keep.insert(file.FullPath);
  std::lock_guard<std::mutex> lock(FMutex);
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    // erase returns the next iterator, so the loop advances either way.
    it = keep.count(it->first) != 0 ? std::next(it) : FEntries.erase(it);
  }
}

std::size_t THeaderCache::Size() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FEntries.size();
}
