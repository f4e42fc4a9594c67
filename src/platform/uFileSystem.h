#pragma once
// File-system operations the program needs beyond std::filesystem: a crash-safe file
// replacement and a folder walk that never follows links.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Replaces the content of the file at `path` with `content`: written to "<file>.tmp"
// beside it, flushed to disk and renamed over it, so a crash leaves the old file or the
// new one, never a mix. Whatever is under the temporary name (left by a killed save, or
// a link) is removed first, never written through. A link keeps being one (the file it
// points at is replaced) and the file keeps its permissions; a link that leads nowhere
// is left as it is and reported with EAppError ("è un collegamento a "<text>", che non
// esiste"). Throws std::runtime_error with the system's message otherwise; the
// temporary file is gone then.
void ReplaceFileContent(const std::string& path, const std::string& content);

// The same for a file that must never be written through a link (the record of an
// unpacked engine, whose folder came from an archive): a link under `path` is itself
// replaced by the new file, with the usual mode less the umask.
void ReplaceFileNotFollowing(const std::string& path, const std::string& content);

// The same for a secret: the new file is made with mode 0600 from its first moment
// (O_CREAT|O_EXCL|O_NOFOLLOW, whatever the umask) and renamed over `path`; a link there
// is replaced, never followed.
void ReplacePrivateFile(const std::string& path, const std::string& content);
// The content of a secret file of this user's: a link, anything but a plain file, or a
// file of another owner is refused (EAppError, in Italian); a file others could read is
// closed to them (0600) before it is read. Nothing when there is no file.
std::optional<std::string> ReadPrivateFile(const std::string& path);

// The names in a folder, in the order the file system lists them, without "." and "..";
// empty when it cannot be read.
std::vector<std::string> ListFolderNames(const std::string& folder);

enum class TEntryKind { File, Folder, Link, Other };

struct TFolderEntry {
  std::string Name;
  TEntryKind Kind = TEntryKind::Other;  // the entry itself; a link is not followed
};

// What a name in a folder leads to, links followed.
struct TEntryTarget {
  TEntryKind Kind = TEntryKind::Other;  // File, Folder or Other
  int64_t Size = 0;                     // in bytes, for a file
};

// An open folder, read entry by entry. Subfolders are opened relative to it and never
// through a link, so a walk cannot be led out of the tree or round a link loop.
class TFolderReader {
 public:
  TFolderReader();
  TFolderReader(TFolderReader&&) noexcept;
  TFolderReader& operator=(TFolderReader&&) noexcept;
  ~TFolderReader();

  // nullopt when `path` is not a folder that can be read.
  static std::optional<TFolderReader> Open(const std::string& path);
  // The subfolder `name` of this folder; nullopt when it is not one (or is a link).
  std::optional<TFolderReader> OpenSubfolder(const std::string& name) const;

  // The next entry in listing order; nullopt at the end. Entries whose kind cannot be
  // found out are skipped.
  std::optional<TFolderEntry> Next();
  // What `name` in this folder leads to; nullopt when it leads nowhere (a dangling link).
  std::optional<TEntryTarget> Target(const std::string& name) const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};
