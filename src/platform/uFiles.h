#pragma once
// Files made new for one piece of work: the partial file of a download and a private
// temporary folder. Both are removed on every path unless the work kept them.

#include <cstddef>
#include <string>

// The partial file of one download, "<destination>.<6 random characters>.part": a new
// file of its own, so two downloads of one destination (a cancelled one still ending
// and its successor) never share it, and a file or link already under the name is
// never opened. The ".part" ending keeps it out of the model list. Removed unless
// Commit() moved it into place. Throws EAppError with the system's reason.
class TPartFile {
 public:
  explicit TPartFile(std::string finalPath);
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;
  ~TPartFile();

  // Appends the bytes, straight to the file.
  void Write(const char* data, std::size_t size);
  // Closes the file, reporting a failed final write (some file systems report a full
  // disk only here).
  void Close();
  // Moves the closed file to the destination, replacing what was there.
  void Commit();

 private:
  std::string FPartPath;
  std::string FFinalPath;
  int FHandle = -1;
  bool FCommitted = false;
};

// A folder of one piece of work's own in the temporary folder, removed with its content
// whatever happens. The temporary folder is shared with every user of the machine: a
// fixed name there could be taken first by someone else (a link to one of the user's
// files, say), so the folder is made new under a name nobody can know beforehand
// ("tovimere-XXXXXX"), open to its owner only. Throws EAppError when it cannot be made.
class TPrivateTempFolder {
 public:
  TPrivateTempFolder();
  ~TPrivateTempFolder();
  TPrivateTempFolder(const TPrivateTempFolder&) = delete;
  TPrivateTempFolder& operator=(const TPrivateTempFolder&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};
