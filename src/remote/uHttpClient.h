#pragma once
// The program's HTTP(S) client, on libcurl. One client per call; it is not shared
// between threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/uErrors.h"

// A transfer that failed below HTTP (no connection, name not found, time-out, TLS,
// connection dropped): the message in plain Italian, libcurl's own text for the log.
class EHttpTransportError : public EAppError {
 public:
  EHttpTransportError(const std::string& message, std::string detail, bool transient = false)
      : EAppError(message), FDetail(std::move(detail)), FTransient(transient) {}
  const std::string& Detail() const { return FDetail; }
  // A dropped connection or a silence past the limit may pass with another try; a
  // refused connection, an unknown host or a failed TLS handshake will not.
  bool Transient() const { return FTransient; }

 private:
  std::string FDetail;
  bool FTransient = false;
};

struct THttpResponse {
  int StatusCode = 0;
  // The reason phrase of the final response as the server sent it, blank included
  // (HTTP/1.x); the standard phrase for the code over HTTP/2 and later, which carry none.
  std::string ReasonPhrase;
  // The body decoded to UTF-8 by the declared charset (Get only; GetToSink leaves it empty).
  std::string Body;
  // The final response's Content-Length, -1 when absent or unreadable.
  int64_t ContentLength = -1;
  // The final response's validators as sent (empty when absent), for resuming.
  std::string ETag;
  std::string LastModified;
  // From a 206's "Content-Range: bytes <first>-<last>/<complete>": the offset of the
  // first byte sent and the whole file's length; -1 when absent, unreadable or "*". A
  // 416's "bytes */<complete>" gives the length alone (the range asked starts past it).
  int64_t RangeFirst = -1;
  int64_t CompleteLength = -1;
};

// The validator to resume with: a strong ETag, else Last-Modified, else empty (a weak
// ETag cannot guard a range).
std::string ResumeValidator(const THttpResponse& response);

// A response's status line taken apart ("HTTP/1.1 404 Not Found", "HTTP/2 200"): the
// code (0 when there is none) and the reason phrase as THttpResponse gives it.
struct THttpStatusLine {
  int StatusCode = 0;
  std::string ReasonPhrase;
};
THttpStatusLine ParseStatusLine(const std::string& statusLine);

// The HTTP library in use and its version ("libcurl 7.88.1").
std::string HttpLibraryVersion();

// A body decoded to UTF-8 by the charset its Content-Type value declares, as Get does.
std::string DecodeBodyToUtf8(std::string bytes, const std::string& contentType);

class THttpClient {
 public:
  // Request headers; one named like a default replaces it. User-Agent is "Tovimere".
  void SetHeader(const std::string& name, const std::string& value);

  // Time to establish the connection.
  std::chrono::milliseconds ConnectTimeout{60000};
  // Longest time without any data while waiting for or reading the response (not a
  // limit on the whole transfer).
  std::chrono::milliseconds ResponseTimeout{60000};
  // Redirects followed in a row; one more is an error. A redirect from https never
  // leads to plain http.
  int MaxRedirects = 5;
  // Hosts reached directly whatever the proxy variables say, in libcurl's no-proxy form
  // ("*" for every host); empty: the environment (http_proxy, no_proxy...) decides.
  std::string NoProxy;

  // Sends "Authorization: Bearer <token>" to the host of the address asked only: after
  // a redirect to another host (or port, or scheme) it is left out. Empty: none.
  void SetBearerToken(const std::string& token) { FBearerToken = token; }

  // Resuming: when above 0, asks for the body from this offset on ("Range: bytes=N-")
  // and, when IfRange is set, only if the file still has that validator ("If-Range"),
  // to every host on the way. The answer tells which was sent: 206 with RangeFirst for
  // the rest, 200 for the whole body.
  int64_t RangeFrom = 0;
  std::string IfRange;

  // Get only: a longer body ends the transfer with an EAppError, so an endless answer
  // cannot fill the memory.
  // A page of 30 llama.cpp releases is about 2 MiB, a large repository's file list a few
  // hundred KiB: four times the largest real answer, and the parse stays small.
  int64_t MaxBodySize = 8 * 1024 * 1024;

  // Receive-data event: fires only for a final response below 300, once with 0 bytes
  // before the body and then after each chunk has been handed to the sink, with
  // (declared length or -1, bytes so far, abort flag). Setting the flag ends the
  // transfer after that chunk; the GET then returns normally.
  std::function<void(int64_t contentLength, int64_t readCount, bool& abort)> OnReceiveData;

  // Head event: fires once for a final response below 300, with its status and headers
  // (no body), before its first receive-data event. A throw fails the transfer.
  std::function<void(const THttpResponse& head)> OnResponseHead;

  // Optional cancel test, asked on the transferring thread about once a second even
  // while no data arrives (connecting, waiting for the response, a stalled body), so
  // a cancel does not wait for the next chunk. True ends the transfer; the GET then
  // returns normally, as with the receive-data event's abort flag.
  std::function<bool()> IsCancelled;

  // GET with the body in memory. Any status is returned; transport failures throw
  // EHttpTransportError.
  THttpResponse Get(const std::string& url);
  // GET streaming the body into `sink` (throw from the sink to fail the transfer).
  THttpResponse GetToSink(const std::string& url,
                          const std::function<void(const char* data, std::size_t size)>& sink);
  // POST of a JSON body, the answer in memory as Get has it (for a local server's API).
  THttpResponse PostJson(const std::string& url, const std::string& body);

 private:
  // The transfer behind both GETs; `contentType` receives the final response's value.
  THttpResponse Perform(const std::string& url,
                        const std::function<void(const char* data, std::size_t size)>& sink,
                        std::string& contentType);

  std::vector<std::pair<std::string, std::string>> FHeaders{{"User-Agent", "Tovimere"}};
  std::string FBearerToken;
  const std::string* FPostBody = nullptr;  // set during PostJson only
};
