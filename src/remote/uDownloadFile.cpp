#include "remote/uDownloadFile.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/uByteSize.h"
#include "core/uFreeSpace.h"
#include "core/uHfToken.h"
#include "core/uSha256.h"
#include "core/uSha256Thread.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "remote/uHttpClient.h"

namespace fs = std::filesystem;

std::chrono::seconds RetryPause(int retry) {
  return std::chrono::seconds(int64_t{1} << (retry < 1 ? 0 : retry - 1));
}

namespace {

// The clock, asked about a cancel every few tens of milliseconds.
void WaitCancellable(std::chrono::seconds pause, const TCancelTest& isCancelled) {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
    if (isCancelled && isCancelled()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string SizeMismatchMessage(int64_t size, int64_t listed) {
  return "Verifica fallita: il file scaricato non corrisponde (dimensione: " +
         std::to_string(size) + " byte invece di " + std::to_string(listed) + ")";
}

std::string StatusMessage(const THttpResponse& response) {
  return "Download fallito: HTTP " + std::to_string(response.StatusCode) + " " +
         response.ReasonPhrase;
}

// One request for the file and what came of it.
struct TAttempt {
  int64_t Offset = 0;          // bytes of the partial file when it was asked for
  int64_t Base = 0;            // bytes of the file before this response's body
  int64_t Received = 0;        // this response's body bytes written
  bool InBody = false;         // a 2xx answer came: its body is the file's
  bool OtherRange = false;     // a 206 for some other offset: its body is not wanted
  bool OtherVersion = false;   // a 206 of another version than the partial file's: nor is it
  bool WriteFailed = false;    // the partial file could not take the body
  std::exception_ptr Fatal;    // not worth another try: disk full, write failed
  std::exception_ptr Refused;  // a transport failure another try would meet again
  THttpResponse Response;
  std::string Failure;  // why this attempt did not bring the whole file; empty when it did
  std::string Detail;   // libcurl's text of a transport failure
};

// What an attempt leaves to do: check the whole file, try again after a pause, or at once.
enum class ENext { Verify, Retry, Again };

// The SHA-256 of the first `size` bytes of the file at `path`; empty when it cannot be
// read. Throws EAbort when the cancel test answers true.
std::string FileSha256(const std::string& path, int64_t size, const TCancelTest& isCancelled) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1024 * 1024);
  TSha256 hash;
  for (int64_t done = 0; done < size;) {
    if (isCancelled && isCancelled()) throw EAbort();
    const auto want = std::min<int64_t>(static_cast<int64_t>(block.size()), size - done);
    if (!in.read(block.data(), want)) return {};
    hash.Update(block.data(), static_cast<std::size_t>(want));
    done += want;
  }
  return hash.HexDigest();
}

// One download: its partial file, the hash of it and the steps that fill them.
class TDownload {
 public:
  TDownload(const std::string& url, const std::string& path, const TProgressProc& progress,
            const TCancelTest& isCancelled, const TDownloadOptions& options)
      : FUrl(url),
        FPath(path),
        FProgress(progress),
        FIsCancelled(isCancelled),
        FOptions(options),
        FPart(path, options.LockWait) {}

  bool FinishedMeanwhile();
  void PreparePart();
  TAttempt Attempt();
  ENext Classify(TAttempt& attempt);
  void PauseBeforeRetry(int retry, const TAttempt& attempt);
  void Verify();
  void Commit() { FPart.Commit(); }

 private:
  bool Cancelled() const { return FIsCancelled && FIsCancelled(); }
  void Say(const std::string& line) const {
    if (FOptions.Log) FOptions.Log(line);
  }
  // The body starts again from its first byte, under `validator`.
  void StartOver(const std::string& validator) {
    FPart.Restart(validator);
    if (FHash) FHash->Restart();
  }
  [[noreturn]] void Abort() {
    FPart.Discard();
    throw EAbort();
  }
  void KeepOnlyIfResumable();
  void BeginBody(TAttempt& attempt, const THttpResponse& head);
  void CheckDeclaredSize(const THttpResponse& head);

  const std::string& FUrl;
  const std::string& FPath;
  const TProgressProc& FProgress;
  const TCancelTest& FIsCancelled;
  const TDownloadOptions& FOptions;
  // The body goes beside the destination and replaces it only when complete and
  // verified, so a failed or cancelled download never leaves a truncated file under
  // the real name.
  TPartFile FPart;
  // Hashed on a thread of its own, from the file, while the transfer goes on, and only
  // when there is a published digest to compare with.
  std::optional<TSha256Thread> FHash;
};

// A download that waited for another one of the same destination: that one may have put
// the whole file there meanwhile, and then there is nothing to fetch.
bool TDownload::FinishedMeanwhile() {
  if (!FPart.DestinationReplaced()) return false;
  std::error_code error;
  const auto size = static_cast<int64_t>(fs::file_size(FPath, error));
  if (error || (FOptions.ListedSize > 0 && size != FOptions.ListedSize)) return false;
  if (!FOptions.Sha256.empty() &&
      !DigestMatches(FileSha256(FPath, size, FIsCancelled), FOptions.Sha256))
    return false;
  Say("Il file è appena stato scaricato per intero da un altro download: non serve "
      "scaricarlo di nuovo.");
  if (FProgress) FProgress(size, size);
  return true;
}

// Kept for a later run only when it can be resumed there; the log says which.
void TDownload::KeepOnlyIfResumable() {
  if (FPart.Size() == 0) return;
  if (FPart.Validator().empty()) {
    FPart.Discard();
    Say("La parte scaricata è stata eliminata: il server non permette di riprenderla in "
        "sicurezza.");
  } else {
    Say("La parte scaricata (" + FormatByteSize(FPart.Size()) +
        ") resta su disco: il prossimo download riprenderà da lì.");
  }
}

void TDownload::PreparePart() {
  RemoveOldPartFiles(FPath);
  // A partial file without a validator cannot be resumed safely, nor one longer than
  // the listed file.
  if (FPart.Size() > 0 && (FPart.Validator().empty() ||
                           (FOptions.ListedSize > 0 && FPart.Size() > FOptions.ListedSize)))
    FPart.Restart("");
  if (!FOptions.Sha256.empty())
    FHash.emplace([this](int64_t offset, char* buffer, std::size_t size) {
      return FPart.ReadAt(offset, buffer, size);
    });
  if (FPart.Size() > 0) {
    // The part already on disk counts towards the checksum.
    if (FHash) FHash->Reached(FPart.Size());
    Say("Ripresa del download da " + FormatByteSize(FPart.Size()) + "...");
  }
  if (FOptions.ListedSize > 0) CheckFreeSpace(FPath, FOptions.ListedSize - FPart.Size());
}

// The head of a 2xx answer: where its body goes in the file.
void TDownload::BeginBody(TAttempt& attempt, const THttpResponse& head) {
  attempt.InBody = true;
  if (head.StatusCode == 206 && attempt.Offset > 0 && head.RangeFirst == attempt.Offset) {
    // A server that ignores If-Range sends the rest of whatever it has now: only the
    // version the partial file began with may follow its bytes.
    if (ResumeValidator(head) != FPart.Validator()) attempt.OtherVersion = true;
    attempt.Base = attempt.Offset;
  } else if (head.StatusCode == 206) {
    attempt.OtherRange = true;
  } else {
    if (attempt.Offset > 0) Say("Il server non riprende il download: si ricomincia da zero.");
    StartOver(ResumeValidator(head));
    attempt.Base = 0;
  }
}

// A file of another size than the listed one is refused before its body comes, and so is
// one that does not fit.
void TDownload::CheckDeclaredSize(const THttpResponse& head) {
  const int64_t declared = head.StatusCode == 206 ? head.CompleteLength : head.ContentLength;
  if (FOptions.ListedSize > 0 && declared > 0 && declared != FOptions.ListedSize) {
    FPart.Discard();
    throw EAppError(SizeMismatchMessage(declared, FOptions.ListedSize));
  }
  if (head.ContentLength > 0) CheckFreeSpace(FPath, head.ContentLength);
}

TAttempt TDownload::Attempt() {
  TAttempt attempt;
  // Bytes from a response without a validator cannot be resumed safely.
  if (FPart.Size() > 0 && FPart.Validator().empty()) StartOver("");
  attempt.Offset = FPart.Size();

  THttpClient client;
  client.ResponseTimeout = FOptions.ResponseTimeout;
  if (!FOptions.BearerToken.empty()) client.SetBearerToken(FOptions.BearerToken);
  if (attempt.Offset > 0) {
    client.RangeFrom = attempt.Offset;
    client.IfRange = FPart.Validator();
  }
  // A cancel also reaches a transfer that receives nothing (a stalled connection),
  // which would otherwise see it only at its next chunk or after the idle time-out.
  if (FIsCancelled) client.IsCancelled = FIsCancelled;
  client.OnResponseHead = [&](const THttpResponse& head) {
    BeginBody(attempt, head);
    if (attempt.OtherRange || attempt.OtherVersion) return;
    try {
      CheckDeclaredSize(head);
    } catch (...) {
      attempt.Fatal = std::current_exception();
      throw;
    }
  };
  client.OnReceiveData = [&](int64_t contentLength, int64_t readCount, bool& abort) {
    if (attempt.OtherRange || attempt.OtherVersion || Cancelled()) {
      abort = true;
      return;
    }
    if (FProgress)
      FProgress(attempt.Base + readCount, contentLength > 0 ? attempt.Base + contentLength : -1);
  };
  const auto sink = [&](const char* data, std::size_t size) {
    // An error answer's body is not the file's.
    if (!attempt.InBody) return;
    try {
      FPart.Write(data, size);
    } catch (...) {
      attempt.WriteFailed = true;
      attempt.Fatal = std::current_exception();
      throw;
    }
    if (FHash) FHash->Reached(FPart.Size());
    attempt.Received += static_cast<int64_t>(size);
  };
  try {
    attempt.Response = client.GetToSink(FUrl, sink);
  } catch (const EHttpTransportError& e) {
    attempt.Failure = e.what();
    attempt.Detail = e.Detail();
    if (!e.Transient()) attempt.Refused = std::current_exception();
  } catch (const EAppError& e) {
    attempt.Failure = e.what();
  }
  return attempt;
}

// Throws what ends the download here; otherwise says whether the file is whole.
ENext TDownload::Classify(TAttempt& attempt) {
  if (attempt.Fatal) {
    // A full disk or a size limit: what arrived waits for space, when it can be resumed.
    if (attempt.WriteFailed) KeepOnlyIfResumable();
    std::rethrow_exception(attempt.Fatal);
  }
  if (Cancelled()) Abort();
  if (attempt.Refused) {
    // Another try would meet the same refusal: the partial file waits for a later run.
    Say("Dettaglio: " + attempt.Detail);
    KeepOnlyIfResumable();
    std::rethrow_exception(attempt.Refused);
  }
  if (!attempt.Failure.empty()) return ENext::Retry;
  if (attempt.OtherRange) {
    StartOver("");
    attempt.Failure = "Il server ha inviato una parte diversa del file.";
    return ENext::Retry;
  }
  if (attempt.OtherVersion) {
    // Nothing failed, so no pause; it cannot come twice in a row, as a request from the
    // first byte asks for no range.
    Say("Il file sul server è cambiato dall'inizio del download: la parte già scaricata viene "
        "scartata e si ricomincia da zero.");
    StartOver("");
    return ENext::Again;
  }
  const THttpResponse& response = attempt.Response;
  const int status = response.StatusCode;
  // Nothing past the partial file's end: it is whole already (a run that ended between
  // its last byte and taking the real name).
  if (status == 416 && attempt.Offset > 0 && response.CompleteLength == attempt.Offset) {
    Say("Il file era già scaricato per intero.");
    if (FProgress) FProgress(attempt.Offset, attempt.Offset);
    return ENext::Verify;
  }
  if (status < 200 || (status >= 300 && status < 400)) {
    // Only a 2xx answer is the file: a redirect that was not followed (a 3xx without
    // a Location) is as much a failure as an error status, and nothing is kept.
    FPart.Discard();
    throw EAppError(StatusMessage(response));
  }
  if (status >= 400 && status < 500) {
    if (FOptions.HuggingFace)
      if (const auto denied = HfAccessDeniedMessage(status)) throw EAppError(*denied);
    throw EAppError(StatusMessage(response));
  }
  if (status >= 500) {
    attempt.Failure = StatusMessage(response);
    return ENext::Retry;
  }
  if (response.ContentLength >= 0 && attempt.Received != response.ContentLength) {
    attempt.Failure = "Download incompleto: ricevuti " + std::to_string(attempt.Received) +
                      " byte su " + std::to_string(response.ContentLength) + ".";
    return ENext::Retry;
  }
  return ENext::Verify;
}

// `retry` counts from 1; past kDownloadRetries the attempt's failure ends the download.
void TDownload::PauseBeforeRetry(int retry, const TAttempt& attempt) {
  Say("Dettaglio: " + (attempt.Detail.empty() ? attempt.Failure : attempt.Detail));
  if (retry > kDownloadRetries) {
    KeepOnlyIfResumable();
    throw EAppError(attempt.Failure);
  }
  const auto pause = RetryPause(retry);
  Say("Connessione interrotta, nuovo tentativo " + std::to_string(retry) + " di " +
      std::to_string(kDownloadRetries) + " tra " + std::to_string(pause.count()) + " s...");
  if (FOptions.Pause)
    FOptions.Pause(pause, FIsCancelled);
  else
    WaitCancellable(pause, FIsCancelled);
  if (Cancelled()) Abort();
}

void TDownload::Verify() {
  const int64_t size = FPart.Size();
  if (FOptions.ListedSize > 0 && size != FOptions.ListedSize) {
    FPart.Discard();
    throw EAppError(SizeMismatchMessage(size, FOptions.ListedSize));
  }
  if (!FHash) {
    Say("Il file non può essere verificato: nessun SHA-256 pubblicato.");
    return;
  }
  if (!DigestMatches(FHash->HexDigest(), FOptions.Sha256)) {
    FPart.Discard();
    throw EAppError("Verifica fallita: il file scaricato non corrisponde (SHA-256)");
  }
  Say("Verifica SHA-256 riuscita.");
}

}  // namespace

void DownloadFile(const std::string& url, const std::string& path, const TProgressProc& progress,
                  const TCancelTest& isCancelled, const TDownloadOptions& options) {
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
      throw EAppError("Impossibile creare la cartella " + folder.string() + ": " + error.message());
  }
  try {
    TDownload download(url, path, progress, isCancelled, options);
    if (download.FinishedMeanwhile()) return;
    download.PreparePart();
    for (int retry = 1;;) {
      TAttempt attempt = download.Attempt();
      const ENext next = download.Classify(attempt);
      if (next == ENext::Verify) break;
      if (next == ENext::Retry) download.PauseBeforeRetry(retry++, attempt);
    }
    download.Verify();
    download.Commit();
  } catch (const EFileWriteError& e) {
    if (options.Log) options.Log("Dettaglio: " + e.Detail());
    throw;
  }
}
