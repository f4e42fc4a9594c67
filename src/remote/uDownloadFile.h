#pragma once
// Downloads to disk with progress and cancel.

#include <cstdint>
#include <functional>
#include <string>

// Progress of a body: bytes received so far, then the declared total (-1 when the
// response declares none, or declares 0).
using TProgressProc = std::function<void(int64_t received, int64_t total)>;
// True means "stop".
using TCancelTest = std::function<bool()>;
// One line for the user's log.
using TLogProc = std::function<void(const std::string& line)>;

// What a long piece of work (an installation, a download) reports and asks while it
// runs, on the thread that runs it. Each may be empty.
struct TWorkCallbacks {
  TProgressProc Progress;
  TCancelTest IsCancelled;
  TLogProc Log;

  bool Cancelled() const { return IsCancelled && IsCancelled(); }
  void Say(const std::string& line) const {
    if (Log) Log(line);
  }
};

// Adapter between the HTTP client's receive-data event and the caller's callables.
class TProgressBridge {
 public:
  TProgressBridge(TProgressProc ACallback, TCancelTest AIsCancelled);
  // A true cancel test sets AAbort and reports nothing; otherwise the callback gets
  // (AReadCount, total).
  void HandleReceiveData(int64_t AContentLength, int64_t AReadCount, bool& AAbort);

 private:
  TProgressProc FCallback;
  TCancelTest FIsCancelled;
};

// Fetches `url` into the file `path` (missing folders are created), blocking the
// calling thread. The body goes to a new file of this call's own beside `path`
// ("<path>.XXXXXX.part"), which replaces `path` only once the whole body has arrived;
// on any failure that partial file is removed and a file that was at `path` before
// stays as it was.
// Throws EAbort when the cancel test answers true (during or after the transfer),
// EAppError "Download fallito: HTTP %d %s" for a status of 400 or above, and
// EAppError with the transport's message otherwise.
void DownloadFile(const std::string& url, const std::string& path,
                  const TProgressProc& progress = {}, const TCancelTest& isCancelled = {});
