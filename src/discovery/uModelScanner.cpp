#include "discovery/uModelScanner.h"

#include <cstring>
#include <optional>

#include "core/uNumberFormat.h"
#include "platform/uFileSystem.h"
#include "platform/uPaths.h"

namespace {

constexpr int64_t kBytesPerMB = 1048576;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The mask "*.gguf", ignoring letter case.
bool MatchesGgufMask(const char* name) {
  static constexpr char kExtension[] = ".gguf";
  constexpr std::size_t kLength = sizeof kExtension - 1;
  std::size_t length = std::strlen(name);
  if (length < kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i)
    if (AsciiLower(name[length - kLength + i]) != kExtension[i]) return false;
  return true;
}

// Walks one folder in the order the file system lists it; a subfolder is walked where it
// comes in the listing. Links to folders are not followed, so a link loop cannot make the
// walk endless.
void WalkFolder(TFolderReader& folder, const std::string& dirPath,
                std::vector<TModelInfo>& models) {
  while (std::optional<TFolderEntry> entry = folder.Next()) {
    const std::string& name = entry->Name;
    if (entry->Kind == TEntryKind::Folder) {
      if (std::optional<TFolderReader> sub = folder.OpenSubfolder(name))
        WalkFolder(*sub, PathJoin(dirPath, name), models);
      continue;  // an unreadable subfolder contributes nothing
    }
    if ((entry->Kind != TEntryKind::File && entry->Kind != TEntryKind::Link) ||
        !MatchesGgufMask(name.c_str()))
      continue;

    int64_t sizeMB = 0;
    if (std::optional<TEntryTarget> target = folder.Target(name)) {
      if (target->Kind != TEntryKind::File) continue;  // a link to a folder or a device is no model
      sizeMB = target->Size / kBytesPerMB;
    } else if (entry->Kind == TEntryKind::Link) {
      continue;  // a dangling link
    }
    models.push_back(TModelInfo{name, PathJoin(dirPath, name), sizeMB});
  }
}

}  // namespace

std::vector<TModelInfo> ScanModels(const std::string& folder) {
  std::vector<TModelInfo> models;
  if (!DirectoryExists(folder)) return models;
  if (std::optional<TFolderReader> reader = TFolderReader::Open(folder))
    WalkFolder(*reader, folder, models);
  return models;
}

std::string FormatSizeMB(int64_t sizeMB) {
  if (sizeMB < 1024) return std::to_string(sizeMB) + " MB";
  return FormatFixed(static_cast<double>(sizeMB) / 1024.0, 2) + " GB";
}
