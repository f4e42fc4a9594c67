/*
 * Tests of THttpClient against two servers: a fake hub that serves replies and records every
 * request, and a raw server that answers with fixed bytes. HTTP error statuses come back as
 * ordinary responses, while failures below HTTP raise EHttpTransportError with a plain message,
 * libcurl's detail and a transient flag. The tests also cover the body cap, connect and silence
 * timeouts, redirect and scheme limits, charset decoding and proxy variables. OnReceiveData
 * reports the declared length and the bytes read, and can set an abort flag, while IsCancelled is
 * polled during a transfer. Each test builds its own client, so settings never carry over.
 */
#include "remote/uHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// A port on which nothing listens: the raw server's, once it is gone.
int ClosedPort() {
  // The port is read while the server is alive. The block then destroys the server before the port
  // is returned, so a connection to it is refused.
  int port = 0;
  {
    TRawHttpServer server("");
    port = server.Port();
  }
  return port;
}

// The declared length is 15, the byte count of {"status":"ok"}: 1 + 8 + 1 + 4 + 1.
TEST(HttpClient, GetReturnsStatusReasonBodyAndLength) {
  TFakeHub hub;
  hub.ServeJson("/health", R"({"status":"ok"})");
  THttpClient client;
  const THttpResponse response = client.Get(hub.Url("/health"));
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.ReasonPhrase, "OK");
  EXPECT_EQ(response.Body, R"({"status":"ok"})");
  EXPECT_EQ(response.ContentLength, 15);
}

// A 4xx answer is a normal return value, not an exception. Both statuses are checked through the
// same client, so one client serves several calls in turn.
TEST(HttpClient, ErrorStatusIsReturnedNotRaised) {
  TFakeHub hub;
  hub.ServeStatus("/missing", 404, "nope");
  hub.ServeStatus("/teapot", 418);
  THttpClient client;
  THttpResponse response = client.Get(hub.Url("/missing"));
  EXPECT_EQ(response.StatusCode, 404);
  EXPECT_EQ(response.ReasonPhrase, "Not Found");
  EXPECT_EQ(response.Body, "nope");
  response = client.Get(hub.Url("/teapot"));
  EXPECT_EQ(response.StatusCode, 418);
  EXPECT_EQ(response.ReasonPhrase, "I'm a teapot");
}

// The phrase is not the standard one for 503, so an exact match shows the client keeps the
// server's text instead of replacing it.
TEST(HttpClient, ReasonPhraseIsTheOneTheServerSent) {
  TRawHttpServer server(
      "HTTP/1.1 503 Torna Piu Tardi\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  THttpClient client;
  const THttpResponse response = client.Get(server.Url("/"));
  EXPECT_EQ(response.StatusCode, 503);
  EXPECT_EQ(response.ReasonPhrase, "Torna Piu Tardi");
}

TEST(HttpClient, BlankReasonPhraseIsPassedOn) {
  // Three status lines: one with a trailing space, one with no space after the code, and one
  // HTTP/1.0 line. Each must give an empty phrase rather than the standard "Not Found".
  for (const char* statusLine : {"HTTP/1.1 404 ", "HTTP/1.1 404", "HTTP/1.0 404 "}) {
    TRawHttpServer server(std::string(statusLine) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    THttpClient client;
    const THttpResponse response = client.Get(server.Url("/"));
    EXPECT_EQ(response.StatusCode, 404) << statusLine;
    EXPECT_EQ(response.ReasonPhrase, "") << statusLine;
    EXPECT_EQ(response.ContentLength, 0) << statusLine;
  }
}

TEST(HttpClient, StatusLinesOfEachVersion) {
  // HTTP/2 and later carry no phrase (libcurl writes their status line without one):
  // the standard phrase stands in. HTTP/1.x keeps what the server sent.
  struct TCase {
    const char* Line;
    int Code;
    const char* Phrase;
  };
  // "HTTP/2 299" has no standard phrase, so even HTTP/2 gives an empty one. "garbage" parses to
  // code 0 with no phrase, and the parser does not throw.
  const TCase cases[] = {
      {"HTTP/2 404", 404, "Not Found"},
      {"HTTP/2 200 ", 200, "OK"},
      {"HTTP/3 503", 503, "Service Unavailable"},
      {"HTTP/2 299", 299, ""},
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 503 Torna Piu Tardi", 503, "Torna Piu Tardi"},
      {"HTTP/1.1 404 ", 404, ""},
      {"HTTP/1.1 404", 404, ""},
      {"HTTP/1.0 200 Va bene", 200, "Va bene"},
      {"garbage", 0, ""},
  };
  for (const auto& c : cases) {
    // ParseStatusLine is called directly, so these cases need no server.
    const THttpStatusLine parsed = ParseStatusLine(c.Line);
    EXPECT_EQ(parsed.StatusCode, c.Code) << c.Line;
    EXPECT_EQ(parsed.ReasonPhrase, c.Phrase) << c.Line;
  }
}

// The first client sends the default User-Agent. The second sets it under a lowercase name, so the
// replacement must match names regardless of case.
TEST(HttpClient, DefaultUserAgentAndReplacedHeaders) {
  TFakeHub hub;
  hub.ServeJson("/a", "[]");
  {
    THttpClient client;
    client.Get(hub.Url("/a"));
  }
  {
    THttpClient client;
    client.SetHeader("user-agent", "Other");
    client.SetHeader("Accept", "application/vnd.github+json");
    client.SetHeader("X-Extra", "1");
    client.Get(hub.Url("/a"));
  }
  // The hub keeps requests in arrival order, so index 0 is the default client and index 1 the
  // configured one.
  const auto requests = hub.RequestsFor("/a");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "Tovimere");
  EXPECT_EQ(requests[1].Header("User-Agent"), "Other");
  EXPECT_EQ(requests[1].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[1].Header("X-Extra"), "1");
  int userAgents = 0;
  // Counting User-Agent headers checks that the lowercase SetHeader replaced the default rather
  // than adding a second one.
  for (const auto& [name, value] : requests[1].Headers) userAgents += (name == "User-Agent");
  EXPECT_EQ(userAgents, 1);
}

TEST(HttpClient, ConnectionRefusedRaisesTransportError) {
  THttpClient client;
  // Short limits keep the test quick if the refusal is slow to arrive.
  client.ConnectTimeout = 800ms;
  client.ResponseTimeout = 800ms;
  try {
    client.Get("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/health");
    FAIL() << "no error";
  } catch (const EHttpTransportError& e) {
    EXPECT_STREQ(e.what(), "Connessione rifiutata: il server non è raggiungibile.");
    // "onnect" matches both "Connect" and "connect" in libcurl's detail text.
    EXPECT_NE(e.Detail().find("onnect"), std::string::npos) << e.Detail();
    // A refused connection is reported as not transient, unlike a timeout or a dropped connection.
    EXPECT_FALSE(e.Transient());
  }
}

// A 200 with `count` headers of `size` bytes each.
std::string ManyHeaders(int count, std::size_t size) {
  // For example, ManyHeaders(400, 1000) gives 400 lines of about 1015 bytes each, roughly 400 KB
  // of headers, before a 2-byte body.
  std::string raw = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < count; ++i)
    raw += "X-Header-" + std::to_string(i) + ": " + std::string(size, 'x') + "\r\n";
  return raw + "Content-Length: 2\r\n\r\nok";
}

// Failures below HTTP read in plain words; libcurl's text stays available for the log.
TEST(HttpClient, TransportFailuresInPlainWords) {
  struct TCase {
    const char* Name;
    std::string Raw;
    const char* Message;
    bool Transient;  // another try might go through
  };
  const TCase cases[] = {
      // libcurl calls a header past its limit "out of memory".
      {"huge header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1024 * 1024, 'x') + "\r\n\r\n",
       "Risposta del server non valida: intestazioni troppo lunghe.", false},
      // Each header within the limit, all together past it: libcurl reports it with the
      // code of a dropped connection.
      {"headers too large together", ManyHeaders(400, 1000),
       "Risposta del server non valida: intestazioni troppo lunghe.", false},
      {"dropped", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort",
       "Connessione interrotta dal server.", true},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", "Risposta del server non valida.", false},
  };
  // Each case gets a fresh raw server and client, so one case's failure cannot affect the next.
  for (const auto& c : cases) {
    TRawHttpServer server(c.Raw);
    THttpClient client;
    try {
      client.Get(server.Url("/"));
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EHttpTransportError& e) {
      EXPECT_STREQ(e.what(), c.Message) << c.Name << " / " << e.Detail();
      EXPECT_FALSE(e.Detail().empty()) << c.Name;
      EXPECT_EQ(e.Transient(), c.Transient) << c.Name;
    }
  }
}

// An endless answer stops at the limit instead of filling the memory.
TEST(HttpClient, BodyInMemoryIsCapped) {
  TFakeHub hub;
  TFakeReply reply;
  // A chunked body of 2^40 bytes has no length to check in advance, so only MaxBodySize can stop
  // it.
  reply.GeneratedSize = int64_t{1} << 40;
  reply.Mode = TBodyMode::Chunked;
  hub.Serve("/endless", reply);
  THttpClient client;
  client.MaxBodySize = 1024 * 1024;
  EXPECT_EQ(ErrorOf([&] { client.Get(hub.Url("/endless")); }),
            "Risposta del server troppo grande (oltre 1 MiB): trasferimento interrotto.");
  // A body of exactly 1 MiB is accepted, so the cap is inclusive: only bytes beyond MaxBodySize
  // fail.
  hub.ServeFile("/exact", std::string(1024 * 1024, 'e'));
  EXPECT_EQ(client.Get(hub.Url("/exact")).Body.size(), 1024u * 1024);
}

TEST(HttpClient, SilentServerTimesOutAfterResponseTimeout) {
  TFakeHub hub;
  TFakeReply reply;
  // The headers are held back for 5 s, well past the 800 ms response limit.
  reply.HeaderDelay = 5s;
  hub.Serve("/health", reply);
  THttpClient client;
  client.ConnectTimeout = 800ms;
  client.ResponseTimeout = 800ms;
  const auto start = std::chrono::steady_clock::now();
  try {
    client.Get(hub.Url("/health"));
    ADD_FAILURE() << "no error";
  } catch (const EHttpTransportError& e) {
    EXPECT_STREQ(e.what(), "Tempo scaduto: il server non risponde.");
    // A timeout is marked transient, unlike the refused connection.
    EXPECT_TRUE(e.Transient());
  }
  // The 5 s answer never arrives: the limit ended the wait, not before it was due.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

// One record per OnReceiveData call: the declared length and the bytes read so far.
struct TEvent {
  int64_t Length;
  int64_t Read;
};

TEST(HttpClient, ReceiveDataFiresBeforeTheBodyAndAfterEachChunk) {
  TFakeHub hub;
  TFakeReply reply;
  // 512 KiB in 64 KiB chunks gives one event at 0 before the body and then events as chunks
  // arrive, so at least three in all.
  reply.Body = GeneratedBody(512 * 1024);
  reply.ChunkSize = 64 * 1024;
  hub.Serve("/f", reply);
  THttpClient client;
  std::vector<TEvent> events;
  std::size_t sunk = 0;
  client.OnReceiveData = [&](int64_t length, int64_t read, bool&) {
    events.push_back({length, read});
    // Each event after the first follows a chunk already handed to the sink.
    EXPECT_EQ(static_cast<int64_t>(sunk), read);
  };
  const THttpResponse response =
      client.GetToSink(hub.Url("/f"), [&](const char*, std::size_t size) { sunk += size; });
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.ContentLength, 512 * 1024);
  // GetToSink hands every byte to the sink, so the response body stays empty.
  EXPECT_TRUE(response.Body.empty());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().Read, 0);
  EXPECT_EQ(events.back().Read, 512 * 1024);
  for (const auto& e : events) EXPECT_EQ(e.Length, 512 * 1024);
}

TEST(HttpClient, ReceiveDataOnlyForTheFinalResponseBelow300) {
  TFakeHub hub;
  TFakeReply moved;
  // The redirect's own 22-byte body must not be reported. Only the 10 bytes of "final body" count.
  moved.Status = 301;
  moved.Body = "a redirect with a body";
  moved.Location = hub.Url("/final");
  hub.Serve("/moved", moved);
  hub.ServeFile("/final", "final body");
  hub.ServeStatus("/gone", 410, "error body");
  hub.ServeStatus("/empty", 204);

  const auto eventsOf = [&](const std::string& path) {
    std::vector<TEvent> events;
    THttpClient client;
    client.OnReceiveData = [&](int64_t length, int64_t read, bool&) {
      events.push_back({length, read});
    };
    client.Get(hub.Url(path));
    return events;
  };
  const auto redirected = eventsOf("/moved");
  ASSERT_GE(redirected.size(), 2u);
  EXPECT_EQ(redirected.front().Read, 0);
  EXPECT_EQ(redirected.front().Length, 10);
  EXPECT_EQ(redirected.back().Read, 10);
  // An error status produces no events at all.
  EXPECT_TRUE(eventsOf("/gone").empty());
  const auto empty = eventsOf("/empty");
  // A 204 has no body but still gets the single opening event at 0.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].Read, 0);
}

TEST(HttpClient, AbortEndsTheTransferWithoutAnError) {
  TFakeHub hub;
  TFakeReply reply;
  // 32 MiB arriving in 64 KiB chunks 5 ms apart keeps the transfer going long enough for the abort
  // to land mid-way.
  reply.GeneratedSize = 32 * 1024 * 1024;
  reply.ChunkSize = 64 * 1024;
  reply.ChunkDelay = 5ms;
  hub.Serve("/f", reply);
  // With stopAfter 0 the abort is set at the opening event, before any body arrives. With 1 it is
  // set at the first event after data.
  for (const int64_t stopAfter : {int64_t{0}, int64_t{1}}) {
    THttpClient client;
    int64_t lastRead = -1;
    client.OnReceiveData = [&](int64_t, int64_t read, bool& abort) {
      lastRead = read;
      if (read >= stopAfter) abort = true;
    };
    const THttpResponse response = client.Get(hub.Url("/f"));
    EXPECT_EQ(response.StatusCode, 200);
    EXPECT_EQ(response.ReasonPhrase, "OK");
    // An abort still returns the status, phrase and whatever body had arrived, whose size matches
    // the last count reported.
    EXPECT_EQ(static_cast<int64_t>(response.Body.size()), lastRead);
    EXPECT_LT(lastRead, reply.GeneratedSize);
    if (stopAfter == 0) {
      EXPECT_EQ(lastRead, 0);
    }
  }
}

TEST(HttpClient, CancelTestStopsAStalledTransferWithoutAnError) {
  // The first chunk, then nothing for far longer than the test: only the cancel test,
  // asked while no data comes, can end the transfer before the idle time-out.
  TFakeHub hub;
  TFakeReply reply;
  reply.Body = GeneratedBody(64 * 1024);
  reply.ChunkSize = 16 * 1024;
  reply.ChunkDelay = 10min;
  hub.Serve("/f", reply);
  THttpClient client;
  bool firstChunk = false;
  int askedAfterIt = 0;
  client.OnReceiveData = [&](int64_t, int64_t read, bool&) { firstChunk = read >= 16 * 1024; };
  // IsCancelled answers true only on its second call after the first chunk. askedAfterIt ending at
  // exactly 2 shows polling stops once the cancel is seen.
  client.IsCancelled = [&] { return firstChunk && ++askedAfterIt >= 2; };
  // The rest of the body is 10 minutes away: only the cancel can end the transfer.
  const THttpResponse response = client.Get(hub.Url("/f"));
  EXPECT_EQ(response.StatusCode, 200);
  // Only the first 16 KiB chunk arrived, and the aborted transfer still returns it with status
  // 200.
  EXPECT_EQ(response.Body, reply.Body.substr(0, 16 * 1024));
  EXPECT_EQ(askedAfterIt, 2);
}

TEST(HttpClient, RedirectsFollowedUpToTheLimit) {
  TFakeHub hub;
  hub.ServeFile("/final", "arrived");
  THttpClient client;
  // A chain of five 307 redirects is followed to the end.
  const THttpResponse five = client.Get(hub.Url(hub.ServeRedirectChain("/a", 5, "/final", 307)));
  EXPECT_EQ(five.StatusCode, 200);
  EXPECT_EQ(five.Body, "arrived");
  try {
    client.Get(hub.Url(hub.ServeRedirectChain("/b", 6, "/final")));
    FAIL() << "six redirects followed";
  } catch (const EAppError& e) {
    EXPECT_NE(std::string(e.what()).find("redirect"), std::string::npos) << e.what();
  }
  // /final was requested once, by the five-step chain. The six-step chain was stopped before
  // reaching it.
  EXPECT_EQ(hub.RequestCount("/final"), 1u);
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  TFakeHub hub;
  TFakeReply reply;
  reply.Status = 302;
  // The redirect target uses a scheme other than the request's and must not be followed.
  reply.Location = "file:///etc/passwd";
  hub.Serve("/r", reply);
  THttpClient client;
  EXPECT_THROW(client.Get(hub.Url("/r")), EAppError);
}

TEST(HttpClient, BodyIsDecodedByTheDeclaredCharset) {
  struct TCase {
    std::string ContentType;
    std::string Raw;
    std::string Text;
  };
  // Worked bytes: Latin-1 0xE8 becomes UTF-8 C3 A8, and windows-1252 0x80 becomes the euro sign E2
  // 82 AC. UTF-8, no charset, or an unknown charset leave the bytes unchanged. A quoted name and a
  // missing space after the semicolon are both accepted.
  const TCase cases[] = {
      {"text/plain; charset=ISO-8859-1", "caff\xE8", "caff\xC3\xA8"},
      {"text/plain; charset=\"latin1\"", "\xE0 la", "\xC3\xA0 la"},
      {"text/plain;charset=windows-1252", "\x80 5", "\xE2\x82\xAC 5"},
      {"application/json; charset=utf-8", "\xC3\xA9", "\xC3\xA9"},
      {"application/json", "\xC3\xA9", "\xC3\xA9"},
      {"text/plain; charset=x-unknown", "\xE9", "\xE9"},
  };
  TFakeHub hub;
  for (const auto& c : cases) {
    TFakeReply reply;
    reply.ContentType = c.ContentType;
    reply.Body = c.Raw;
    hub.Serve("/t", reply);
    THttpClient client;
    EXPECT_EQ(client.Get(hub.Url("/t")).Body, c.Text) << c.ContentType;
  }
}

TEST(HttpClient, ContentLengthIsMinusOneWhenNotDeclared) {
  TFakeHub hub;
  hub.ServeFile("/chunked", "abc", TBodyMode::Chunked);
  hub.ServeFile("/close", "abc", TBodyMode::NoLength);
  THttpClient client;
  // A chunked body and one ended by closing the connection both lack a declared length, so each
  // reports -1.
  for (const char* path : {"/chunked", "/close"}) {
    const THttpResponse response = client.Get(hub.Url(path));
    EXPECT_EQ(response.Body, "abc") << path;
    EXPECT_EQ(response.ContentLength, -1) << path;
  }
}

// Downloads go through the proxy the environment names; a no-proxy list set on the
// client bypasses it.
TEST(HttpClient, ProxyVariablesAreHonouredUnlessBypassed) {
  TRawHttpServer proxy(
      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
  TEnvScope environment(
      {{"http_proxy", proxy.Url("")}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/f";
  THttpClient client;
  // The target port is closed, so this body can only have come through the proxy.
  EXPECT_EQ(client.Get(unreachable).Body, "via proxy");
  // With "*" every host bypasses the proxy, so the request goes direct to the closed port and
  // fails.
  client.NoProxy = "*";
  EXPECT_THROW(client.Get(unreachable), EAppError);
}

// A Content-Length that is no plain number declares nothing: the body is read to the
// end of the connection and reported without a length.
TEST(HttpClient, UnreadableContentLengthIsNoDeclaredLength) {
  // A sign, a trailing letter or an empty value each make the header unreadable.
  for (const char* length : {"+5", "-5", "5x", ""}) {
    TRawHttpServer server(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length +
                          "\r\nConnection: close\r\n\r\nthe whole body");
    THttpClient client;
    std::vector<int64_t> declared;
    client.OnReceiveData = [&declared](int64_t contentLength, int64_t, bool&) {
      declared.push_back(contentLength);
    };
    const THttpResponse response = client.Get(server.Url("/"));
    EXPECT_EQ(response.StatusCode, 200) << length;
    EXPECT_EQ(response.Body, "the whole body") << length;
    EXPECT_EQ(response.ContentLength, -1) << length;
    ASSERT_FALSE(declared.empty()) << length;
    // Every progress event, not only the last, must report the length as -1.
    for (int64_t d : declared) EXPECT_EQ(d, -1) << length;
  }
}

TEST(HttpClient, SinkExceptionEndsTheTransferAndPassesOn) {
  TFakeHub hub;
  hub.ServeFile("/f", GeneratedBody(256 * 1024));
  THttpClient client;
  // The sink's exception leaves GetToSink with its own type, not wrapped in a transport error.
  EXPECT_THROW(client.GetToSink(hub.Url("/f"), [](const char*, std::size_t) { throw EAbort(); }),
               EAbort);
}

TEST(HttpClient, ResponseTimeoutIsTheLongestSilenceNotATotal) {
  TFakeHub hub;
  TFakeReply steady;
  steady.Body = GeneratedBody(10 * 1024);
  steady.ChunkSize = 1024;
  // Ten 1 KiB chunks with nine 150 ms gaps take 1.35 s in all, longer than the 800 ms limit, yet
  // no single gap reaches it.
  steady.ChunkDelay = 150ms;  // 1.35 s in all, never silent for long
  hub.Serve("/steady", steady);
  TFakeReply stalls = steady;
  stalls.ChunkDelay = 3s;  // silent after the first kilobyte
  hub.Serve("/stalls", stalls);

  THttpClient client;
  client.ResponseTimeout = 800ms;
  EXPECT_EQ(client.Get(hub.Url("/steady")).Body, steady.Body);
  const auto start = std::chrono::steady_clock::now();
  // Here each gap is 3 s, so the first silence after a chunk exceeds the limit and the call
  // throws.
  EXPECT_THROW(client.Get(hub.Url("/stalls")), EAppError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

}  // namespace
