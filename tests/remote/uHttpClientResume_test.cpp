// The HTTP client's additions for resumable, authorised downloads: ranges guarded by a
// validator, and a bearer token that stays with the host it was meant for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/lib/FakeHub.h"
#include "remote/uHttpClient.h"

namespace {

// Twenty bytes, so the offsets in the cases map straight to substr positions and the last index is
// 19.
const std::string kFile = "0123456789abcdefghij";
// A strong validator, in quotes. kModified below is the Last-Modified value, and the host sends
// both and accepts either one in If-Range.
const std::string kETag = "\"sha-of-the-file\"";
const std::string kModified = "Sat, 12 Dec 2026 10:00:00 GMT";

// A file host as a CDN is: honours "Range: bytes=N-" when If-Range (if any) matches the
// current validator, else sends the whole file. The body goes out chunked, so the fake's
// HTTP library leaves the range to this handler.
TFakeReply RangeHost(const TRecordedRequest& request, bool honoursRange) {
  TFakeReply reply;
  reply.Mode = TBodyMode::Chunked;
  reply.Headers = {{"ETag", kETag}, {"Last-Modified", kModified}};
  reply.Body = kFile;
  const auto range = request.Header("Range");
  const auto ifRange = request.Header("If-Range");
  // A missing Range, a non-bytes unit, or a host told to ignore ranges sends the whole file with
  // 200.
  if (!honoursRange || !range || range->rfind("bytes=", 0) != 0) return reply;
  // An If-Range that matches neither validator means the file changed, so the whole file goes out
  // instead of the rest.
  if (ifRange && *ifRange != kETag && *ifRange != kModified) return reply;
  // substr(6) skips "bytes=", and stoul stops at the '-'; "bytes=12-" gives 12.
  const std::size_t from = std::stoul(range->substr(6));
  reply.Status = 206;
  reply.Body = kFile.substr(from);
  // For 12 over the 20-byte file this gives "bytes 12-19/20", the form the client parses into
  // RangeFirst and CompleteLength.
  reply.Headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(kFile.size() - 1) + "/" +
                                                  std::to_string(kFile.size()));
  return reply;
}

// GetToSink streams the body to the callback. The collected bytes are returned and the response is
// stored in the caller's variable.
std::string Fetch(THttpClient& client, const std::string& url, THttpResponse& response) {
  std::string body;
  response = client.GetToSink(
      url, [&body](const char* data, std::size_t size) { body.append(data, size); });
  return body;
}

TEST(HttpClientResume, RangeAnsweredOrIgnored) {
  TFakeHub hub;
  hub.Serve("/honours", [](const TRecordedRequest& r) { return RangeHost(r, true); });
  hub.Serve("/ignores", [](const TRecordedRequest& r) { return RangeHost(r, false); });

  struct TCase {
    const char* What;
    std::string Path;
    int64_t From;
    std::string IfRange;
    int Status;
    std::string Body;
    int64_t RangeFirst, Complete;
  };
  // RangeFirst and CompleteLength stay -1 unless a 206 came back. From 0 sends no Range header,
  // and If-Range is sent only together with a Range.
  const TCase cases[] = {
      {"whole file", "/honours", 0, "", 200, kFile, -1, -1},
      {"rest, same ETag", "/honours", 12, kETag, 206, kFile.substr(12), 12, 20},
      {"rest, same date", "/honours", 5, kModified, 206, kFile.substr(5), 5, 20},
      {"rest, unguarded", "/honours", 19, "", 206, "j", 19, 20},
      {"file changed", "/honours", 12, "\"older\"", 200, kFile, -1, -1},
      {"range ignored", "/ignores", 12, kETag, 200, kFile, -1, -1},
  };
  for (const auto& c : cases) {
    hub.ClearRequests();
    THttpClient client;
    client.RangeFrom = c.From;
    client.IfRange = c.IfRange;
    THttpResponse response;
    EXPECT_EQ(Fetch(client, hub.Url(c.Path), response), c.Body) << c.What;
    EXPECT_EQ(response.StatusCode, c.Status) << c.What;
    EXPECT_EQ(response.RangeFirst, c.RangeFirst) << c.What;
    EXPECT_EQ(response.CompleteLength, c.Complete) << c.What;
    EXPECT_EQ(response.ETag, kETag) << c.What;
    EXPECT_EQ(response.LastModified, kModified) << c.What;
    // Every reply here carries the strong ETag, so it is the validator chosen over Last-Modified
    // in each row.
    EXPECT_EQ(ResumeValidator(response), kETag) << c.What;

    const auto requests = hub.RequestsFor(c.Path);
    ASSERT_EQ(requests.size(), 1u) << c.What;
    const auto range = requests[0].Header("Range");
    const auto ifRange = requests[0].Header("If-Range");
    if (c.From > 0) {
      EXPECT_EQ(range, "bytes=" + std::to_string(c.From) + "-") << c.What;
    } else {
      EXPECT_EQ(range, std::nullopt) << c.What;
    }
    if (c.From > 0 && !c.IfRange.empty()) {
      EXPECT_EQ(ifRange, c.IfRange) << c.What;
    } else {
      EXPECT_EQ(ifRange, std::nullopt) << c.What;
    }
  }
}

TEST(HttpClientResume, RangeAndValidatorFollowARedirect) {
  // The hub's resolve address sends the client on to the file host.
  TFakeHub hub;
  TFakeHub cdn;
  cdn.Serve("/blob", [](const TRecordedRequest& r) { return RangeHost(r, true); });
  TFakeReply redirect;
  redirect.Status = 302;
  redirect.Location = cdn.Url("/blob");
  hub.Serve("/resolve/main/m.gguf", redirect);
  THttpClient client;
  client.RangeFrom = 10;
  client.IfRange = kETag;
  THttpResponse response;
  EXPECT_EQ(Fetch(client, hub.Url("/resolve/main/m.gguf"), response), kFile.substr(10));
  EXPECT_EQ(response.StatusCode, 206);
  EXPECT_EQ(response.RangeFirst, 10);
  const auto requests = cdn.RequestsFor("/blob");
  ASSERT_EQ(requests.size(), 1u);
  // The redirected request still carries Range and If-Range, so the host after the redirect is the
  // one that answers the range.
  EXPECT_EQ(requests[0].Header("Range"), "bytes=10-");
  EXPECT_EQ(requests[0].Header("If-Range"), kETag);
}

TEST(HttpClientResume, ContentRangeAsSent) {
  struct TCase {
    std::string Status, ContentRange;
    int64_t First, Complete;
  };
  const TCase cases[] = {
      {"206 Partial Content", "bytes 5-9/10", 5, 10},
      {"206 Partial Content", "BYTES  5-9/10", 5, 10},
      {"206 Partial Content", "bytes 5-9/*", 5, -1},
      {"206 Partial Content", "bytes */10", -1, -1},
      {"206 Partial Content", "bytes 9-5/10", -1, -1},
      {"206 Partial Content", "items 5-9/10", -1, -1},
      {"206 Partial Content", "bytes x-9/10", -1, -1},
      // Only a 206 carries a range of the body.
      {"200 OK", "bytes 5-9/10", -1, -1},
      // A range past the end: the file's length alone.
      {"416 Range Not Satisfiable", "bytes */10", -1, 10},
      {"416 Range Not Satisfiable", "bytes */x", -1, -1},
      {"416 Range Not Satisfiable", "bytes 5-9/10", -1, -1},
  };
  for (const auto& c : cases) {
    TRawHttpServer server("HTTP/1.1 " + c.Status + "\r\nContent-Range: " + c.ContentRange +
                          "\r\nContent-Length: 5\r\nConnection: close\r\n\r\n56789");
    THttpClient client;
    client.RangeFrom = 5;
    THttpResponse response;
    EXPECT_EQ(Fetch(client, server.Url("/"), response), "56789") << c.ContentRange;
    EXPECT_EQ(response.RangeFirst, c.First) << c.ContentRange;
    EXPECT_EQ(response.CompleteLength, c.Complete) << c.ContentRange;
  }
}

TEST(HttpClientResume, ValidatorsOfAResponse) {
  struct TCase {
    std::string ETag, LastModified, Validator;
  };
  // A strong ETag is preferred, then Last-Modified; with neither usable the validator is empty and
  // a resume cannot be guarded.
  const TCase cases[] = {
      {kETag, kModified, kETag},
      {"W/\"weak\"", kModified, kModified},  // a weak ETag cannot guard a range
      {"", kModified, kModified},
      {"W/\"weak\"", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    THttpResponse response;
    response.ETag = c.ETag;
    response.LastModified = c.LastModified;
    EXPECT_EQ(ResumeValidator(response), c.Validator) << c.ETag;
  }
}

TEST(HttpClientAuth, BearerTokenGoesToTheHostAskedOnly) {
  TFakeHub hub;
  TFakeHub other;
  hub.ServeFile("/file", "from the hub");
  other.ServeFile("/file", "from elsewhere");
  // Three ways to leave the hub's origin, and a redirect that stays on it.
  struct TCase {
    const char* What;
    std::string Target;
    bool TokenAtTarget;
  };
  // A different port, or the other name of the same loopback host, counts as another origin and
  // gets no token; only the same host and port keeps it.
  const TCase cases[] = {
      {"another port", other.Url("/file"), false},
      {"another host name", "http://localhost:" + std::to_string(other.Port()) + "/file", false},
      {"same host, same port", hub.Url("/file"), true},
  };
  for (const auto& c : cases) {
    hub.ClearRequests();
    other.ClearRequests();
    TFakeReply redirect;
    redirect.Status = 302;
    redirect.Location = c.Target;
    hub.Serve("/resolve", redirect);
    THttpClient client;
    client.SetBearerToken("hf_secret");
    THttpResponse response;
    Fetch(client, hub.Url("/resolve"), response);
    EXPECT_EQ(response.StatusCode, 200) << c.What;

    const auto first = hub.RequestsFor("/resolve");
    ASSERT_EQ(first.size(), 1u) << c.What;
    // The first request, to the host asked, always carries the token, whatever the redirect target
    // is.
    EXPECT_EQ(first[0].Header("Authorization"), "Bearer hf_secret") << c.What;

    const auto at = c.TokenAtTarget ? hub.RequestsFor("/file") : other.RequestsFor("/file");
    ASSERT_EQ(at.size(), 1u) << c.What;
    if (c.TokenAtTarget) {
      EXPECT_EQ(at[0].Header("Authorization"), "Bearer hf_secret") << c.What;
    } else {
      EXPECT_EQ(at[0].Header("Authorization"), std::nullopt) << c.What;
    }
  }
}

TEST(HttpClientAuth, NoTokenNoAuthorization) {
  TFakeHub hub;
  hub.ServeFile("/file", "x");
  THttpClient client;
  THttpResponse response;
  Fetch(client, hub.Url("/file"), response);
  // Without SetBearerToken no Authorization header is sent at all.
  EXPECT_EQ(hub.RequestsFor("/file").at(0).Header("Authorization"), std::nullopt);
}

}  // namespace
