#pragma once
// Builds .zip and .tar.gz archives for tests and benchmarks (libarchive's writer), so
// no binary fixture is kept in the repository.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Tar: uncompressed, written without the padding of the last block.
enum class TArchiveFormat { Zip, TarGz, Tar };

struct TArchiveItem {
  enum class TKind { File, Folder, Symlink, Hardlink, Fifo, CharDevice, BlockDevice };
  TKind Kind = TKind::File;
  std::string Path;     // stored as given: "../x", "/abs" and the like are allowed here
  std::string Content;  // File
  std::string Target;   // Symlink, Hardlink
  int Mode = 0644;
  bool Stored = false;  // Zip: this entry uncompressed (otherwise deflated)
  // When >= 0 the file has this many bytes produced by `Generate` (streamed, for big
  // archives); Content is then ignored.
  int64_t GeneratedSize = -1;
  // Fills `buffer` with the bytes starting at `offset`.
  std::function<void(int64_t offset, std::string& buffer)> Generate;

  static TArchiveItem File(std::string path, std::string content, int mode = 0644);
  static TArchiveItem Folder(std::string path, int mode = 0755);
  static TArchiveItem Symlink(std::string path, std::string target);
  static TArchiveItem Hardlink(std::string path, std::string target);
  static TArchiveItem Special(TKind kind, std::string path);  // Fifo and devices (8,0)
};

// Writes the archive; throws std::runtime_error on failure.
void WriteArchive(const std::string& path, TArchiveFormat format,
                  const std::vector<TArchiveItem>& items);

// Writes `bytes` gzip-compressed to `path`; throws std::runtime_error on failure.
void WriteGzip(const std::string& path, const std::string& bytes);
