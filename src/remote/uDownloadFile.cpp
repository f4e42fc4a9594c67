#include "remote/uDownloadFile.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/uByteSize.h"
#include "core/uFreeSpace.h"
#include "core/uHfToken.h"
#include "core/uSha256.h"
#include "core/uSha256Thread.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "remote/uHttpClient.h"

namespace fs = std::filesystem;

TProgressBridge::TProgressBridge(TProgressProc callback, TCancelTest isCancelled)
    : FCallback(std::move(callback)), FIsCancelled(std::move(isCancelled)) {}

void TProgressBridge::HandleReceiveData(int64_t contentLength, int64_t readCount, bool& abort) {
  if (FIsCancelled && FIsCancelled()) {
    abort = true;
    return;
  }
  // A declared length of 0 tells nothing about the body: no total then.
  if (FCallback) FCallback(readCount, contentLength > 0 ? contentLength : -1);
}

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

// A failure worth another try: the connection dropped, the server stumbled.
class ERetryable : public EAppError {
 public:
  using EAppError::EAppError;
};

std::string SizeMismatchMessage(int64_t size, int64_t listed) {
  return "Verifica fallita: il file scaricato non corrisponde (dimensione: " +
         std::to_string(size) + " byte invece di " + std::to_string(listed) + ")";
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
  const auto say = [&options](const std::string& line) {
    if (options.Log) options.Log(line);
  };
  const auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };

  // The body goes beside the destination and replaces it only when complete and
  // verified, so a failed or cancelled download never leaves a truncated file under
  // the real name.
  TPartFile part(path, options.LockWait);
  RemoveOldPartFiles(path);

  // A partial file without a validator cannot be resumed safely, nor one longer than
  // the listed file.
  if (part.Size() > 0 &&
      (part.Validator().empty() || (options.ListedSize > 0 && part.Size() > options.ListedSize)))
    part.Restart("");
  // Hashed on a thread of its own, from the file, while the transfer goes on, and only
  // when there is a published digest to compare with.
  std::optional<TSha256Thread> hash;
  if (!options.Sha256.empty())
    hash.emplace([&part](int64_t offset, char* buffer, std::size_t size) {
      return part.ReadAt(offset, buffer, size);
    });
  if (part.Size() > 0) {
    // The part already on disk counts towards the checksum.
    if (hash) hash->Reached(part.Size());
    say("Ripresa del download da " + FormatByteSize(part.Size()) + "...");
  }
  if (options.ListedSize > 0) CheckFreeSpace(path, options.ListedSize - part.Size());

  for (int retry = 0;; ++retry) {
    // Bytes from a response without a validator cannot be resumed safely.
    if (part.Size() > 0 && part.Validator().empty()) {
      part.Restart("");
      if (hash) hash->Restart();
    }
    const int64_t offset = part.Size();
    THttpClient client;
    client.SetHeader("User-Agent", "Tovimere");
    client.ResponseTimeout = options.ResponseTimeout;
    if (!options.BearerToken.empty()) client.SetBearerToken(options.BearerToken);
    if (offset > 0) {
      client.RangeFrom = offset;
      client.IfRange = part.Validator();
    }
    // A cancel also reaches a transfer that receives nothing (a stalled connection),
    // which would otherwise see it only at its next chunk or after the idle time-out.
    if (isCancelled) client.IsCancelled = isCancelled;

    int64_t base = 0;          // bytes of the file before this response's body
    int64_t received = 0;      // this response's body bytes
    bool badRange = false;     // a 206 for some other offset: start again
    bool inBody = false;       // an error answer's body is not the file's
    std::exception_ptr fatal;  // not worth another try: disk full, write failed
    client.OnResponseHead = [&](const THttpResponse& head) {
      inBody = true;
      if (head.StatusCode == 206 && offset > 0 && head.RangeFirst == offset) {
        base = offset;
      } else if (head.StatusCode == 206) {
        badRange = true;
        return;
      } else {
        if (offset > 0) say("Il server non riprende il download: si ricomincia da zero.");
        part.Restart(ResumeValidator(head));
        if (hash) hash->Restart();
        base = 0;
      }
      try {
        // A file of another size than the listed one is refused before its body comes.
        const int64_t declared = head.StatusCode == 206 ? head.CompleteLength : head.ContentLength;
        if (options.ListedSize > 0 && declared > 0 && declared != options.ListedSize) {
          part.Discard();
          throw EAppError(SizeMismatchMessage(declared, options.ListedSize));
        }
        if (head.ContentLength > 0) CheckFreeSpace(path, head.ContentLength);
      } catch (...) {
        fatal = std::current_exception();
        throw;
      }
    };
    client.OnReceiveData = [&](int64_t contentLength, int64_t readCount, bool& abort) {
      if (badRange || cancelled()) {
        abort = true;
        return;
      }
      if (progress) progress(base + readCount, contentLength > 0 ? base + contentLength : -1);
    };

    std::string failure;
    std::string detail;  // libcurl's text of a transport failure
    THttpResponse response;
    try {
      response = client.GetToSink(url, [&](const char* data, std::size_t size) {
        if (!inBody) return;
        try {
          part.Write(data, size);
        } catch (...) {
          fatal = std::current_exception();
          throw;
        }
        if (hash) hash->Reached(part.Size());
        received += static_cast<int64_t>(size);
      });
    } catch (const EHttpTransportError& e) {
      if (fatal) std::rethrow_exception(fatal);
      if (cancelled()) {
        part.Discard();
        throw EAbort();
      }
      if (!e.Transient()) {
        // Another try would meet the same refusal: the partial file waits for a later run.
        say("Dettaglio: " + e.Detail());
        if (part.Validator().empty()) part.Discard();
        throw;
      }
      failure = e.what();
      detail = e.Detail();
    } catch (const EAppError& e) {
      if (fatal) std::rethrow_exception(fatal);
      if (cancelled()) {
        part.Discard();
        throw EAbort();
      }
      failure = e.what();
    }
    if (cancelled()) {
      part.Discard();
      throw EAbort();
    }
    if (failure.empty()) {
      if (badRange) {
        part.Restart("");
        if (hash) hash->Restart();
        failure = "Il server ha inviato una parte diversa del file.";
      } else if (response.StatusCode < 200 ||
                 (response.StatusCode >= 300 && response.StatusCode < 400)) {
        // Only a 2xx answer is the file: a redirect that was not followed (a 3xx without
        // a Location) is as much a failure as an error status, and nothing is kept.
        part.Discard();
        throw EAppError("Download fallito: HTTP " + std::to_string(response.StatusCode) + " " +
                        response.ReasonPhrase);
      } else if (response.StatusCode >= 400) {
        const std::string status = "Download fallito: HTTP " + std::to_string(response.StatusCode) +
                                   " " + response.ReasonPhrase;
        if (response.StatusCode < 500) {
          if (options.HuggingFace)
            if (const auto denied = HfAccessDeniedMessage(response.StatusCode))
              throw EAppError(*denied);
          throw EAppError(status);
        }
        failure = status;
      } else if (response.StatusCode < 300 && response.ContentLength >= 0 &&
                 received != response.ContentLength) {
        failure = "Download incompleto: ricevuti " + std::to_string(received) + " byte su " +
                  std::to_string(response.ContentLength) + ".";
      }
    }
    if (failure.empty()) break;
    say("Dettaglio: " + (detail.empty() ? failure : detail));
    if (retry >= kDownloadRetries) {
      // Kept for the next run only when it can be resumed there.
      if (part.Validator().empty()) part.Discard();
      throw EAppError(failure);
    }
    const auto pause = RetryPause(retry + 1);
    say("Connessione interrotta, nuovo tentativo " + std::to_string(retry + 1) + " di " +
        std::to_string(kDownloadRetries) + " tra " + std::to_string(pause.count()) + " s...");
    if (options.Pause)
      options.Pause(pause, isCancelled);
    else
      WaitCancellable(pause, isCancelled);
    if (cancelled()) {
      part.Discard();
      throw EAbort();
    }
  }

  const int64_t size = part.Size();
  if (options.ListedSize > 0 && size != options.ListedSize) {
    part.Discard();
    throw EAppError(SizeMismatchMessage(size, options.ListedSize));
  }
  if (hash) {
    if (!DigestMatches(hash->HexDigest(), options.Sha256)) {
      part.Discard();
      throw EAppError("Verifica fallita: il file scaricato non corrisponde (SHA-256)");
    }
    say("Verifica SHA-256 riuscita.");
  } else {
    say("Il file non può essere verificato: nessun SHA-256 pubblicato.");
  }
  part.Commit();
}
