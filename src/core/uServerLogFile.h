#pragma once
// The full output of every server run in its own file, logs/server-YYYYMMDD-HHMMSS.log,
// the newest few kept. Used from one thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// "YYYYMMDD-HHMMSS" of a broken-down time.
std::string LogStamp(const std::tm& time);
// LogStamp of the local time now.
std::string LocalTimeStamp();

// The run log files in `folder` (names as this class makes them), oldest first, as full
// paths. Other files in the folder are not listed.
std::vector<std::string> ServerLogFiles(const std::string& folder);

class TServerLogFile {
 public:
  using TStampSource = std::function<std::string()>;
  static constexpr std::size_t kDefaultKeep = 10;
  // A run's file grows to this size at most: past it, its older half goes and the newest
  // output stays (what explains an end is at the end).
  static constexpr std::uint64_t kDefaultMaxBytes = 50ull * 1024 * 1024;

  // `logFolder`: the folder of the files (made when missing). `keep`: how many files
  // are kept, the current one included. `stamp` names the files (tests fix it).
  explicit TServerLogFile(std::string logFolder, std::size_t keep = kDefaultKeep,
                          TStampSource stamp = LocalTimeStamp,
                          std::uint64_t maxBytes = kDefaultMaxBytes);
  TServerLogFile(const TServerLogFile&) = delete;
  TServerLogFile& operator=(const TServerLogFile&) = delete;
  ~TServerLogFile();

  // Closes the file of the previous run and opens a new one (a second run in the same
  // second gets "-2", "-3"... before ".log"), then removes the oldest files beyond the
  // kept number. False, with Error(), when the file cannot be made.
  bool BeginRun();
  // Appends one line and its LF. After a failed write the file is closed and Error() set;
  // further lines are dropped (the window still shows them).
  void Write(const std::string& line);
  // Hands what is buffered to the system: call it after each batch of lines, so a crash
  // of the program loses nothing the server printed before it.
  void Flush();
  // Flushes and closes the file of the run.
  void EndRun();

  bool IsOpen() const { return FFile != nullptr; }
  // The file of the current (or last) run; empty before the first.
  const std::string& Path() const { return FPath; }
  const std::string& Folder() const { return FFolder; }
  // The Italian message of the last failure; empty when none.
  const std::string& Error() const { return FError; }

 private:
  struct TFileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  void Fail();
  void Prune();
  // Rewrites the file with its newest half only, starting at a line, after a note.
  void KeepTail();

  std::string FFolder;
  std::size_t FKeep;
  TStampSource FStamp;
  std::unique_ptr<std::FILE, TFileClose> FFile;
  std::string FPath;
  std::string FError;
  std::uint64_t FMaxBytes;
  std::uint64_t FWritten = 0;  // bytes in the current file
};
