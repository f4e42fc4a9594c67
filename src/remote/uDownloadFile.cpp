#include "remote/uDownloadFile.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/uErrors.h"
#include "platform/uFiles.h"
#include "remote/uHttpClient.h"

namespace fs = std::filesystem;

TProgressBridge::TProgressBridge(TProgressProc ACallback, TCancelTest AIsCancelled)
    : FCallback(std::move(ACallback)), FIsCancelled(std::move(AIsCancelled)) {}

void TProgressBridge::HandleReceiveData(int64_t AContentLength, int64_t AReadCount, bool& AAbort) {
  if (FIsCancelled && FIsCancelled()) {
    AAbort = true;
    return;
  }
  // A declared length of 0 tells nothing about the body: no total then.
  if (FCallback) FCallback(AReadCount, AContentLength > 0 ? AContentLength : -1);
}

void DownloadFile(const std::string& url, const std::string& path, const TProgressProc& progress,
                  const TCancelTest& isCancelled) {
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
      throw EAppError("Impossibile creare la cartella " + folder.string() + ": " + error.message());
  }

  THttpClient client;
  client.SetHeader("User-Agent", "Tovimere");
  bool aborted = false;
  std::unique_ptr<TProgressBridge> bridge;
  if (progress || isCancelled) {
    bridge = std::make_unique<TProgressBridge>(progress, isCancelled);
    client.OnReceiveData = [&bridge, &aborted](int64_t contentLength, int64_t readCount,
                                               bool& abort) {
      bridge->HandleReceiveData(contentLength, readCount, abort);
      if (abort) aborted = true;
    };
  }

  // A cancel also reaches a transfer that receives nothing (a stalled connection),
  // which would otherwise see it only at its next chunk or after the idle time-out.
  if (isCancelled) client.IsCancelled = isCancelled;

  // The body goes beside the destination and replaces it only when complete, so a
  // failed or cancelled download never leaves a truncated file under the real name.
  TPartFile part(path);
  int64_t received = 0;
  const THttpResponse response =
      client.GetToSink(url, [&part, &received](const char* data, std::size_t size) {
        part.Write(data, size);
        received += static_cast<int64_t>(size);
      });
  part.Close();

  if (aborted || (isCancelled && isCancelled())) throw EAbort();
  // Only a 2xx answer is the file: a redirect that was not followed (a 3xx without a
  // Location) is as much a failure as an error status.
  if (response.StatusCode < 200 || response.StatusCode >= 300)
    throw EAppError("Download fallito: HTTP " + std::to_string(response.StatusCode) + " " +
                    response.ReasonPhrase);
  if (response.ContentLength >= 0 && received != response.ContentLength)
    throw EAppError("Download incompleto: ricevuti " + std::to_string(received) + " byte su " +
                    std::to_string(response.ContentLength) + ".");
  part.Commit();
}
