#include "remote/uHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uErrors.h"
#include "fakes/lib/FakeHub.h"

namespace {

using namespace std::chrono_literals;

// A port on which nothing listens: the raw server's, once it is gone.
int ClosedPort() {
  int port = 0;
  {
    TRawHttpServer server("");
    port = server.Port();
  }
  return port;
}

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

TEST(HttpClient, ReasonPhraseIsTheOneTheServerSent) {
  TRawHttpServer server(
      "HTTP/1.1 503 Torna Piu Tardi\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  THttpClient client;
  const THttpResponse response = client.Get(server.Url("/"));
  EXPECT_EQ(response.StatusCode, 503);
  EXPECT_EQ(response.ReasonPhrase, "Torna Piu Tardi");
}

TEST(HttpClient, MissingReasonPhraseGetsTheStandardOne) {
  TRawHttpServer server("HTTP/1.1 404\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  THttpClient client;
  const THttpResponse response = client.Get(server.Url("/"));
  EXPECT_EQ(response.StatusCode, 404);
  EXPECT_EQ(response.ReasonPhrase, "Not Found");
  EXPECT_EQ(response.ContentLength, 0);
}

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
  const auto requests = hub.RequestsFor("/a");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "Tovimere");
  EXPECT_EQ(requests[1].Header("User-Agent"), "Other");
  EXPECT_EQ(requests[1].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[1].Header("X-Extra"), "1");
  int userAgents = 0;
  for (const auto& [name, value] : requests[1].Headers) userAgents += (name == "User-Agent");
  EXPECT_EQ(userAgents, 1);
}

TEST(HttpClient, ConnectionRefusedRaisesTransportError) {
  THttpClient client;
  client.ConnectTimeout = 800ms;
  client.ResponseTimeout = 800ms;
  try {
    client.Get("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/health");
    FAIL() << "no error";
  } catch (const EAppError& e) {
    EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
  }
}

TEST(HttpClient, SilentServerTimesOutAfterResponseTimeout) {
  TFakeHub hub;
  TFakeReply reply;
  reply.HeaderDelay = 5s;
  hub.Serve("/health", reply);
  THttpClient client;
  client.ConnectTimeout = 800ms;
  client.ResponseTimeout = 800ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client.Get(hub.Url("/health")), EAppError);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 800ms);
  EXPECT_LT(elapsed, 4s);
}

}  // namespace
