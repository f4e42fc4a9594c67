#pragma once
// Downloads to disk with progress and cancel.

#include <chrono>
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

// Waits before a retry; a wait cut short by a cancel returns early.
using TPauseProc = std::function<void(std::chrono::seconds pause, const TCancelTest& isCancelled)>;

// What a download knows besides its address.
struct TDownloadOptions {
  // The size and SHA-256 (64 hex digits) the publisher lists; -1 / empty when none.
  int64_t ListedSize = -1;
  std::string Sha256;
  // Sent as "Authorization: Bearer" to the address's own host only; never logged.
  std::string BearerToken;
  // 401 and 403 are a Hugging Face refusal (a gated or private repository).
  bool HuggingFace = false;
  TLogProc Log;
  // The wait between retries; empty: the clock, cut short by a cancel.
  TPauseProc Pause;
  // How long a second download of the same destination waits for the first to let go.
  std::chrono::milliseconds LockWait = std::chrono::seconds(5);
  // The longest silence of the server before a transfer counts as dropped.
  std::chrono::milliseconds ResponseTimeout = std::chrono::seconds(60);
};

// Retries after a dropped transfer, and the pause before each.
inline constexpr int kDownloadRetries = 5;
std::chrono::seconds RetryPause(int retry);  // 1 → 1 s, 2 → 2 s, ... 5 → 16 s

// Fetches `url` into the file `path` (missing folders are created), blocking the
// calling thread. The body goes to "<path>.part" (locked while in use), which replaces
// `path` only once the whole body has arrived and matches the listed size and SHA-256;
// a file that was at `path` before stays as it was on every failure; a response that
// declares another size than the listed one is refused before its body. A partial file
// left by an earlier run is resumed (Range guarded by If-Range with the recorded
// validator); a server that sends the whole body instead restarts it, and so does a 206
// whose validator is not the recorded one (a server that ignores If-Range sending
// another version). A 416 naming the partial file's own size means it is already whole:
// it is verified and takes its place. A download that waited for another one of the
// same destination and finds the file put there meanwhile (with the listed size and
// SHA-256) fetches nothing. A dropped transfer (reset, cut short, silent past the
// response time-out) or a 5xx is retried kDownloadRetries times, each resuming where the
// file ends; a 4xx, a refused connection, an unknown host, a failed TLS handshake or an
// invalid answer is not. libcurl's own text of a transport failure, and the system's of a
// failed write, go to the log as "Dettaglio: ...". A cancel or a failed verification
// removes the partial file; any other failure keeps it for the next run when it has a
// validator to resume with, and removes it otherwise (the log says which). Throws EAbort
// when the cancel test answers true, EAppError "Download fallito: HTTP %d %s" for a
// status of 400 or above (the access message for 401/403 on Hugging Face), "Verifica
// fallita: il file scaricato non corrisponde (...)" for a mismatch, the free-space
// message when the rest does not fit, EFileWriteError when the file cannot be written,
// and the transport's message otherwise.
void DownloadFile(const std::string& url, const std::string& path,
                  const TProgressProc& progress = {}, const TCancelTest& isCancelled = {},
                  const TDownloadOptions& options = {});
