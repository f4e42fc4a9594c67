#pragma once
// The GGUF model files under the models folder, with their sizes.

#include <cstdint>
#include <string>
#include <vector>

struct TModelInfo {
  // The file name with its extension, without any folder.
  std::string Name;
  // The scanned folder exactly as passed, joined with the file's path below it.
  std::string FullPath;
  // Size in bytes / 1048576, truncated; 0 when the size cannot be read.
  int64_t SizeMB = 0;
};

// Every "*.gguf" file (any letter case) under `folder`, depth first in the order the file
// system lists entries. Empty when `folder` is not an existing folder. Never throws for
// what it finds on disk; unreadable subfolders contribute nothing, folder links are not
// followed.
std::vector<TModelInfo> ScanModels(const std::string& folder);

// "512 MB" below 1024 MiB, else "1.13 GB" (two decimals, halves away from zero, the
// decimal separator in force).
std::string FormatSizeMB(int64_t sizeMB);
