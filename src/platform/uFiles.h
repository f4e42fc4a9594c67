#pragma once
// Files made new for one piece of work: the partial file of a download and a private
// temporary folder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/uErrors.h"

// Why a write failed, in the user's words, for the causes a disk write meets (no space,
// quota, file too large, read-only, permission, I/O); nothing for another `error`.
std::optional<std::string> KnownWriteFailureText(int error);

// A file that could not be written: the message in Italian ("Scrittura di X non riuscita:
// spazio esaurito sul disco"), the system's own text for the log.
class EFileWriteError : public EAppError {
 public:
  EFileWriteError(const std::string& message, std::string detail)
      : EAppError(message), FDetail(std::move(detail)) {}
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FDetail;
};

// The partial file of one download, "<destination>.part", with the validator of the
// server's copy beside it ("<destination>.part.meta") so a later run can resume it.
// Held with an advisory lock (flock) while this object lives: a second download of the
// same destination waits up to `lockWait` for it and is then refused. A file or link
// already under the name is never followed. The ".part" ending keeps it out of the
// model list. An empty partial file is removed at the end; one with bytes stays for
// the next run unless Discard() or Commit() took it away. Throws EAppError with the
// system's reason, EFileWriteError when the file cannot be made or written.
class TPartFile {
 public:
  explicit TPartFile(std::string finalPath,
                     std::chrono::milliseconds lockWait = std::chrono::seconds(5));
  TPartFile(const TPartFile&) = delete;
  TPartFile& operator=(const TPartFile&) = delete;
  ~TPartFile();

  const std::string& Path() const { return FPartPath; }
  // Whether a new file took the destination's name between the moment this object was
  // made and the moment it got the lock: the download that held the lock finished it.
  bool DestinationReplaced() const { return FDestinationReplaced; }
  // Bytes already in the file (left by an earlier run or written here).
  int64_t Size() const;
  // The validator recorded when the file was begun; empty when none.
  std::string Validator() const;
  // Empties the file and records `validator` for it (empty: none): the body starts again.
  void Restart(const std::string& validator);
  // Appends the bytes, straight to the file.
  void Write(const char* data, std::size_t size);
  // Reads up to `size` bytes at `offset`: the count read, 0 at the end. Safe on another
  // thread while Write goes on (not during Commit). Throws EAppError on a read failure.
  std::size_t ReadAt(int64_t offset, char* buffer, std::size_t size) const;
  // Removes the partial file and its validator (a cancel, a failed verification).
  void Discard();
  // Flushes the file to disk, reporting a failed final write, closes it and moves it to
  // the destination, replacing what was there.
  void Commit();

 private:
  class TWriteBack;
  void RemoveFiles();

  std::string FPartPath;
  std::string FMetaPath;
  std::string FFinalPath;
  int FHandle = -1;
  bool FGone = false;
  bool FDestinationReplaced = false;
  int64_t FWritten = 0;                    // where the next byte goes
  int64_t FHandedOn = 0;                   // up to where the write-back has been told
  std::unique_ptr<TWriteBack> FWriteBack;  // made once the first stretch is written
};

// Removes the partial files an older version left beside `finalPath`
// ("<destination>.XXXXXX.part"), which no download resumes.
void RemoveOldPartFiles(const std::string& finalPath);

// A folder of one piece of work's own in the temporary folder, removed with its content
// whatever happens. The temporary folder is shared with every user of the machine: a
// fixed name there could be taken first by someone else (a link to one of the user's
// files, say), so the folder is made new under a name nobody can know beforehand
// ("tovimere-XXXXXX"), open to its owner only. The folder is held with a lock (flock)
// while this object lives, which a killed process lets go of. Throws EAppError when it
// cannot be made.
class TPrivateTempFolder {
 public:
  TPrivateTempFolder();
  ~TPrivateTempFolder();
  TPrivateTempFolder(const TPrivateTempFolder&) = delete;
  TPrivateTempFolder& operator=(const TPrivateTempFolder&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
  int FLock = -1;
};

// Removes, with their content, the private temporary folders that a killed process of
// this user left: folders named like those of TPrivateTempFolder, this user's, whose
// lock nobody holds. Links, other users' folders and other names are left alone, and
// so is what cannot be removed now.
void RemoveStalePrivateTempFolders() noexcept;
