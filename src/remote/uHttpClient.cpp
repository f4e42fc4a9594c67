#include "remote/uHttpClient.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "core/uText.h"
#include "platform/uErrors.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr long kReceiveBufferSize = 256 * 1024;

void EnsureCurlInitialised() {
  // curl_global_init is not thread-safe; a function-local static runs it exactly once.
  static const CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initResult != CURLE_OK) throw EAppError(curl_easy_strerror(initResult));
}

// The standard phrase of a status code, for responses that carry none (HTTP/2 and later).
std::string StandardReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// The charset parameter of a Content-Type value, lower-cased; empty when absent.
std::string CharsetOf(const std::string& contentType) {
  std::size_t pos = 0;
  while ((pos = contentType.find(';', pos)) != std::string::npos) {
    ++pos;
    const std::size_t end = contentType.find(';', pos);
    const std::string param =
        Trim(contentType.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    const std::size_t eq = param.find('=');
    if (eq != std::string::npos && SameTextAscii(Trim(param.substr(0, eq)), "charset")) {
      std::string value = Trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return ToLowerAscii(value);
    }
  }
  return {};
}

// Converts `bytes` from `charset` to UTF-8. Text declared as UTF-8 (or undeclared, as
// JSON is) and text in a charset iconv does not know are passed on unchanged.
std::string DecodeToUtf8(std::string bytes, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" ||
      bytes.empty())
    return bytes;
  // Browsers read ISO-8859-1 as windows-1252; so do we.
  std::string from = charset;
  if (from == "iso-8859-1" || from == "latin1" || from == "iso_8859-1" || from == "l1")
    from = "windows-1252";
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  std::string out;
  out.resize(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* dst = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) {
      const std::size_t used = out.size() - outLeft;
      out.resize(out.size() * 2);
      dst = out.data() + used;
      outLeft = out.size() - used;
    } else {
      // A byte the charset does not define (0x81 in windows-1252): U+FFFD, go on.
      if (outLeft < 3) {
        const std::size_t used = out.size() - outLeft;
        out.resize(out.size() * 2);
        dst = out.data() + used;
        outLeft = out.size() - used;
      }
      static const char kReplacement[] = "\xEF\xBF\xBD";
      std::copy(kReplacement, kReplacement + 3, dst);
      dst += 3;
      outLeft -= 3;
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// A run of at most 18 decimal digits as a number; -1 otherwise.
int64_t DecimalOrMinusOne(const std::string& text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return -1;
  return std::stoll(text);
}

// "bytes <first>-<last>/<complete>" ("*" for an unknown complete length), or a 416's
// "bytes */<complete>" (no first byte then).
void ParseContentRange(const std::string& value, int64_t& first, int64_t& complete) {
  first = -1;
  complete = -1;
  const std::size_t space = value.find(' ');
  if (space == std::string::npos || !SameTextAscii(value.substr(0, space), "bytes")) return;
  const std::string range = Trim(value.substr(space + 1));
  if (range.rfind("*/", 0) == 0) {
    complete = DecimalOrMinusOne(range.substr(2));
    return;
  }
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return;
  const int64_t from = DecimalOrMinusOne(range.substr(0, dash));
  const int64_t to = DecimalOrMinusOne(range.substr(dash + 1, slash - dash - 1));
  if (from < 0 || to < from) return;
  first = from;
  complete = DecimalOrMinusOne(range.substr(slash + 1));
}

struct TCurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one transfer, shared with libcurl's callbacks.
struct TTransfer {
  const THttpClient* Client = nullptr;
  const std::function<void(const char*, std::size_t)>* Sink = nullptr;

  // The response whose headers are being read (a redirect or interim response is
  // replaced by the next one).
  int StatusCode = 0;
  std::string ReasonPhrase;
  int64_t ContentLength = -1;
  std::string ContentType;
  std::string ETag;
  std::string LastModified;
  int64_t RangeFirst = -1;
  int64_t CompleteLength = -1;
  bool InBody = false;         // the blank line after the status and headers has passed
  bool BadLength = false;      // a Content-Length that is no plain number ("+5", "-5")
  bool LengthIgnored = false;  // libcurl is told to ignore Content-Length
  bool FinalBelow300 = false;  // the receive-data event applies to this response

  int64_t Received = 0;
  bool Aborted = false;    // the receive-data event asked to stop: not an error
  bool Cancelled = false;  // the cancel test answered true: not an error either
  bool TimedOut = false;
  std::exception_ptr Failure;  // an exception from the sink or the event

  bool Connected = false;  // idle time counts from the moment a request can go out
  TClock::time_point LastActivity = TClock::now();

  void Touch() { LastActivity = TClock::now(); }

  // Raises the receive-data event; false when the transfer must stop.
  bool FireReceiveData() {
    if (!Client->OnReceiveData) return true;
    bool abort = false;
    Client->OnReceiveData(ContentLength, Received, abort);
    if (abort) Aborted = true;
    return !abort;
  }

  void FireResponseHead() const {
    if (!Client->OnResponseHead) return;
    THttpResponse head;
    head.StatusCode = StatusCode;
    head.ReasonPhrase = ReasonPhrase;
    head.ContentLength = ContentLength;
    head.ETag = ETag;
    head.LastModified = LastModified;
    if (StatusCode == 206 && RangeFirst >= 0) {
      head.RangeFirst = RangeFirst;
      head.CompleteLength = CompleteLength;
    }
    Client->OnResponseHead(head);
  }

  void StartResponse(const std::string& statusLine) {
    const THttpStatusLine parsed = ParseStatusLine(statusLine);
    StatusCode = parsed.StatusCode;
    ReasonPhrase = parsed.ReasonPhrase;
    ContentLength = -1;
    ContentType.clear();
    ETag.clear();
    LastModified.clear();
    RangeFirst = -1;
    CompleteLength = -1;
    InBody = false;
    FinalBelow300 = false;
  }

  void HeaderLine(const std::string& line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (SameTextAscii(name, "Content-Length")) {
      int64_t length = -1;
      const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      });
      if (digits && value.size() <= 18) length = std::stoll(value);
      ContentLength = length;
      BadLength = !digits;
    } else if (SameTextAscii(name, "Content-Type")) {
      ContentType = value;
    } else if (SameTextAscii(name, "ETag")) {
      ETag = value;
    } else if (SameTextAscii(name, "Last-Modified")) {
      LastModified = value;
    } else if (SameTextAscii(name, "Content-Range")) {
      ParseContentRange(value, RangeFirst, CompleteLength);
    }
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  const std::size_t length = size * count;
  t->Touch();
  try {
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      t->StartResponse(line);
    } else if (t->InBody) {
      // Trailers of a chunked body: not part of the response's headers.
    } else if (line.empty()) {
      t->InBody = true;
      if (t->StatusCode >= 200 && t->StatusCode < 300) {
        // 2xx is never followed as a redirect, so this is the final response.
        t->FinalBelow300 = true;
        t->FireResponseHead();
        if (!t->FireReceiveData()) return 0;
      }
    } else {
      t->HeaderLine(line);
      // libcurl would take "+5" as 5 and cut the body there: ask again without the header.
      if (t->BadLength && !t->LengthIgnored) return 0;
    }
  } catch (...) {
    t->Failure = std::current_exception();
    return 0;
  }
  return length;
}

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  const std::size_t length = size * count;
  t->Touch();
  try {
    (*t->Sink)(data, length);
    t->Received += static_cast<int64_t>(length);
    if (t->FinalBelow300 && !t->FireReceiveData()) return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    t->Failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<TTransfer*>(user);
  t->Connected = true;
  t->Touch();
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(user);
  try {
    if (t->Client->IsCancelled && t->Client->IsCancelled()) {
      t->Cancelled = true;
      return 1;
    }
  } catch (...) {
    t->Failure = std::current_exception();
    return 1;
  }
  if (t->Connected && TClock::now() - t->LastActivity > t->Client->ResponseTimeout) {
    t->TimedOut = true;
    return 1;
  }
  return 0;
}

// Response headers past libcurl's limits: one header too long ("out of memory" while
// they are read), or all of them together (a receive error with libcurl's own words, the
// same code as a dropped connection). `readingHeaders`: a status line had come and its
// headers had not ended.
bool HeadersTooLarge(CURLcode code, const std::string& detail, bool readingHeaders) {
  return (code == CURLE_OUT_OF_MEMORY && readingHeaders) ||
         (code == CURLE_RECV_ERROR && detail.rfind("Too large response headers", 0) == 0);
}

// The user's words for a failed transfer; libcurl's text goes with it as the detail.
std::string TransportFailureText(CURLcode code, const std::string& detail, bool readingHeaders) {
  if (HeadersTooLarge(code, detail, readingHeaders))
    return "Risposta del server non valida: intestazioni troppo lunghe.";
  switch (code) {
    case CURLE_COULDNT_CONNECT: return "Connessione rifiutata: il server non è raggiungibile.";
    case CURLE_COULDNT_RESOLVE_HOST: return "Server non trovato: il nome non è stato risolto.";
    case CURLE_COULDNT_RESOLVE_PROXY: return "Proxy non trovato: il nome non è stato risolto.";
    case CURLE_OPERATION_TIMEDOUT: return "Tempo scaduto: il server non risponde.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "Connessione sicura (TLS) non riuscita: il certificato o la cifratura del server "
             "non sono validi.";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "Connessione interrotta dal server.";
    case CURLE_TOO_MANY_REDIRECTS: return "Troppi reindirizzamenti (redirect) di seguito.";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what libcurl says of an answer without a status line ("HTTP/0.9").
      if (detail.find("HTTP/0.9") != std::string::npos) return "Risposta del server non valida.";
      return "Indirizzo non ammesso: solo http e https, e un reindirizzamento non passa mai da "
             "https a http.";
    case CURLE_WEIRD_SERVER_REPLY: return "Risposta del server non valida.";
    case CURLE_OUT_OF_MEMORY: return "Memoria insufficiente per il trasferimento.";
    default: return "Errore di rete: " + detail;
  }
}

// Failures of the way, not of the place: the same request may well go through later.
bool TransportFailureIsTransient(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

template <typename T>
void SetOpt(CURL* handle, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(handle, option, value);
  if (rc != CURLE_OK) throw EAppError(curl_easy_strerror(rc));
}

}  // namespace

THttpStatusLine ParseStatusLine(const std::string& statusLine) {
  THttpStatusLine parsed;
  if (statusLine.rfind("HTTP/", 0) != 0) return parsed;
  const int major = statusLine.size() > 5 && std::isdigit(static_cast<unsigned char>(statusLine[5]))
                        ? statusLine[5] - '0'
                        : 0;
  std::size_t pos = statusLine.find(' ');
  if (pos == std::string::npos) return parsed;
  while (pos < statusLine.size() && statusLine[pos] == ' ') ++pos;
  std::size_t digits = 0;
  while (pos < statusLine.size() && digits < 3 &&
         std::isdigit(static_cast<unsigned char>(statusLine[pos]))) {
    parsed.StatusCode = parsed.StatusCode * 10 + (statusLine[pos] - '0');
    ++pos;
    ++digits;
  }
  if (major >= 2)
    parsed.ReasonPhrase = StandardReasonPhrase(parsed.StatusCode);
  else if (pos < statusLine.size() && statusLine[pos] == ' ')
    parsed.ReasonPhrase = Trim(statusLine.substr(pos + 1));
  return parsed;
}

std::string ResumeValidator(const THttpResponse& response) {
  if (!response.ETag.empty() && response.ETag.rfind("W/", 0) != 0) return response.ETag;
  return response.LastModified;
}

std::string DecodeBodyToUtf8(std::string bytes, const std::string& contentType) {
  return DecodeToUtf8(std::move(bytes), CharsetOf(contentType));
}

void THttpClient::SetHeader(const std::string& name, const std::string& value) {
  for (auto& header : FHeaders) {
    if (SameTextAscii(header.first, name)) {
      header.second = value;
      return;
    }
  }
  FHeaders.emplace_back(name, value);
}

THttpResponse THttpClient::Get(const std::string& url) {
  std::string raw;
  std::string contentType;
  const int64_t limit = MaxBodySize;
  THttpResponse response = Perform(
      url,
      [&raw, limit](const char* data, std::size_t size) {
        if (static_cast<int64_t>(raw.size() + size) > limit)
          throw EAppError("Risposta del server troppo grande (oltre " +
                          std::to_string(limit / (1024 * 1024)) +
                          " MiB): trasferimento interrotto.");
        raw.append(data, size);
      },
      contentType);
  // Handed over, not copied: an index answer is the largest thing the program holds.
  response.Body = DecodeBodyToUtf8(std::move(raw), contentType);
  return response;
}

THttpResponse THttpClient::PostJson(const std::string& url, const std::string& body) {
  const auto headers = FHeaders;
  SetHeader("Content-Type", "application/json");
  FPostBody = &body;
  const auto restore = [&] {
    FPostBody = nullptr;
    FHeaders = headers;
  };
  try {
    THttpResponse response = Get(url);
    restore();
    return response;
  } catch (...) {
    restore();
    throw;
  }
}

THttpResponse THttpClient::GetToSink(
    const std::string& url, const std::function<void(const char* data, std::size_t size)>& sink) {
  std::string contentType;
  return Perform(url, sink, contentType);
}

THttpResponse THttpClient::Perform(
    const std::string& url, const std::function<void(const char* data, std::size_t size)>& sink,
    std::string& contentType) {
  EnsureCurlInitialised();
  std::unique_ptr<curl_slist, TSlistDeleter> headers;
  std::vector<std::pair<std::string, std::string>> requestHeaders = FHeaders;
  if (RangeFrom > 0 && !IfRange.empty()) requestHeaders.emplace_back("If-Range", IfRange);
  for (const auto& [name, value] : requestHeaders) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended) throw EAppError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    headers.release();
    headers.reset(extended);
  }

  TTransfer transfer;
  transfer.Client = this;
  transfer.Sink = &sink;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Declared last so it goes first: libcurl holds on to the list, the error buffer and
  // the transfer until the handle is cleaned up.
  std::unique_ptr<CURL, TCurlDeleter> handle(curl_easy_init());
  if (!handle) throw EAppError(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* h = handle.get();

  SetOpt(h, CURLOPT_URL, url.c_str());
  if (FPostBody) {
    SetOpt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FPostBody->size()));
    SetOpt(h, CURLOPT_POSTFIELDS, FPostBody->c_str());
  } else {
    SetOpt(h, CURLOPT_HTTPGET, 1L);
  }
  SetOpt(h, CURLOPT_HTTPHEADER, headers.get());
  SetOpt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on https, a redirect may not drop to plain http.
  const bool secure = url.size() >= 8 && SameTextAscii(url.substr(0, 8), "https://");
  SetOpt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  SetOpt(h, CURLOPT_FOLLOWLOCATION, 1L);
  SetOpt(h, CURLOPT_MAXREDIRS, static_cast<long>(MaxRedirects));
  SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count()));
  // Worker threads: no signals for DNS time-outs.
  SetOpt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy tunnel's "200 Connection established" is not the server's response.
  SetOpt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SetOpt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  SetOpt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOpt(h, CURLOPT_HEADERDATA, &transfer);
  SetOpt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
  SetOpt(h, CURLOPT_WRITEDATA, &transfer);
  SetOpt(h, CURLOPT_PREREQFUNCTION, &OnPrereq);
  SetOpt(h, CURLOPT_PREREQDATA, &transfer);
  SetOpt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  SetOpt(h, CURLOPT_XFERINFODATA, &transfer);
  SetOpt(h, CURLOPT_NOPROGRESS, 0L);
  // Bigger pieces than libcurl's 16 KiB: fewer callbacks and writes for multi-gigabyte
  // models.
  SetOpt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  const std::string range = RangeFrom > 0 ? std::to_string(RangeFrom) + "-" : std::string();
  if (!range.empty()) SetOpt(h, CURLOPT_RANGE, range.c_str());
  if (!FBearerToken.empty()) {
    // libcurl's own bearer authentication: sent at once (the only method allowed), and
    // only to the first request's host, port and scheme unless UNRESTRICTED_AUTH says
    // otherwise, which it never does here.
    SetOpt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    SetOpt(h, CURLOPT_XOAUTH2_BEARER, FBearerToken.c_str());
    SetOpt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (!NoProxy.empty()) SetOpt(h, CURLOPT_NOPROXY, NoProxy.c_str());

  CURLcode rc = curl_easy_perform(h);
  // A Content-Length that is no plain number means no declared length, but libcurl
  // refuses the response ("-5") or trusts it ("+5"). Nothing has reached the sink yet:
  // the request is made once more with the header ignored, the body then ending with
  // the connection.
  const bool refusedLength = rc == CURLE_WEIRD_SERVER_REPLY &&
                             std::string_view(errorBuffer).starts_with("Invalid Content-Length");
  if ((transfer.BadLength || refusedLength) && transfer.Received == 0 && !transfer.Failure &&
      !transfer.Cancelled && !transfer.Aborted && !transfer.TimedOut) {
    SetOpt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    transfer = TTransfer{};
    transfer.Client = this;
    transfer.Sink = &sink;
    transfer.LengthIgnored = true;
    errorBuffer[0] = '\0';
    rc = curl_easy_perform(h);
  }
  if (transfer.Failure) std::rethrow_exception(transfer.Failure);
  if (transfer.TimedOut)
    throw EHttpTransportError(TransportFailureText(CURLE_OPERATION_TIMEDOUT, "", false),
                              std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                  ": no data for " + std::to_string(ResponseTimeout.count()) +
                                  " milliseconds",
                              true);
  if (rc != CURLE_OK && !(transfer.Aborted && rc == CURLE_WRITE_ERROR) &&
      !(transfer.Cancelled && rc == CURLE_ABORTED_BY_CALLBACK)) {
    const std::string detail = errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(rc);
    const bool readingHeaders = transfer.StatusCode != 0 && !transfer.InBody;
    // A server that answers so will answer so again: no other try.
    throw EHttpTransportError(
        TransportFailureText(rc, detail, readingHeaders), detail,
        TransportFailureIsTransient(rc) && !HeadersTooLarge(rc, detail, readingHeaders));
  }

  THttpResponse response;
  response.StatusCode = transfer.StatusCode;
  if (response.StatusCode == 0) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    response.StatusCode = static_cast<int>(code);
  }
  // No status line seen: the code came from libcurl, and no phrase with it.
  response.ReasonPhrase =
      transfer.StatusCode == 0 ? StandardReasonPhrase(response.StatusCode) : transfer.ReasonPhrase;
  response.ContentLength = transfer.ContentLength;
  response.ETag = transfer.ETag;
  response.LastModified = transfer.LastModified;
  if (response.StatusCode == 206 && transfer.RangeFirst >= 0) {
    response.RangeFirst = transfer.RangeFirst;
    response.CompleteLength = transfer.CompleteLength;
  } else if (response.StatusCode == 416 && transfer.RangeFirst < 0) {
    response.CompleteLength = transfer.CompleteLength;
  }
  contentType = transfer.ContentType;
  return response;
}

std::string HttpLibraryVersion() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl ") + (info && info->version ? info->version : "?");
}
