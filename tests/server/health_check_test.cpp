// CheckHealth against real listeners on 127.0.0.1: a cpp-httplib server,
// a socket that never answers, a closed port, and the fake llama-server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/uProcess.h"
#include "platform/uUiQueue.h"
#include "server/uHealthProbe.h"
#include "server/uLlamaProcess.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// A cpp-httplib server on a free port whose /health answers the status a test sets, or
// holds the request until the server goes away.
class THealthServer {
 public:
  THealthServer() {
    FServer.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      ++FHits;
      if (FHold) {
        std::unique_lock lock(FLock);
        FReleased.wait(lock, [this] { return FClosing; });
        return;
      }
      res.status = FStatus;
      res.set_content(FStatus == 200 ? "{\"status\":\"ok\"}" : "{}", "application/json");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
    // One answered request: the accept loop and its worker threads are up.
    httplib::Client client("127.0.0.1", FPort);
    client.Get("/health");
  }
  ~THealthServer() {
    {
      std::lock_guard lock(FLock);
      FClosing = true;
    }
    FReleased.notify_all();
    FServer.stop();
    FThread.join();
  }
  int Port() const { return FPort; }
  int Hits() const { return FHits; }
  void SetStatus(int status) { FStatus = status; }
  void HoldRequests() { FHold = true; }

 private:
  httplib::Server FServer;
  int FPort = 0;
  std::thread FThread;
  std::atomic<int> FStatus{200};
  std::atomic<int> FHits{0};
  std::atomic<bool> FHold{false};
  std::mutex FLock;
  std::condition_variable FReleased;
  bool FClosing = false;
};

// A listening socket nobody accepts on: the kernel completes the connection, and the
// request then waits for an answer that never comes.
class TSilentListener {
 public:
  TSilentListener() {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(FSocket, 8) != 0)
      throw std::runtime_error("listener");
    socklen_t len = sizeof addr;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
  }
  ~TSilentListener() { ::close(FSocket); }
  int Port() const { return FPort; }

 private:
  int FSocket = -1;
  int FPort = 0;
};

// A port on which nothing listens (bound once, then released).
int ClosedPort() {
  TSilentListener listener;
  return listener.Port();
}

// The ids of this process's threads.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
    ids.insert(entry.path().filename().string());
  return ids;
}

struct TProbeResult {
  std::optional<bool> Ok;
  int Calls = 0;
  TClock::duration Elapsed{};
};

// One probe, waited for on the UI thread.
TProbeResult Probe(const std::string& host, int port) {
  auto result = std::make_shared<TProbeResult>();
  auto started = TClock::now();
  CheckHealth(host, port, [result, started](bool ok) {
    result->Ok = ok;
    ++result->Calls;
    result->Elapsed = TClock::now() - started;
  });
  EXPECT_FALSE(result->Ok.has_value()) << "the answer must come later, through the UI queue";
  EXPECT_TRUE(PumpUiUntil([&] { return result->Calls > 0; }));
  return *result;
}

TEST(HealthCheckTest, OnlyStatus200MeansReady) {
  THealthServer server;
  for (int status : {503, 200, 404, 500, 204}) {
    SCOPED_TRACE(status);
    server.SetStatus(status);
    auto result = Probe("127.0.0.1", server.Port());
    ASSERT_TRUE(result.Ok.has_value());
    EXPECT_EQ(*result.Ok, status == 200);
  }
}

// Behind a company proxy: the proxy variables point at a port nobody answers on, and
// nothing exempts loopback. The probe still reaches our own server.
TEST(HealthCheckTest, ProxyVariablesAreNotUsed) {
  THealthServer server;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  TEnvScope environment({{"http_proxy", proxy},
                         {"HTTP_PROXY", proxy},
                         {"all_proxy", proxy},
                         {"ALL_PROXY", proxy},
                         {"no_proxy", std::nullopt},
                         {"NO_PROXY", std::nullopt}});
  auto result = Probe("127.0.0.1", server.Port());
  ASSERT_TRUE(result.Ok.has_value());
  EXPECT_TRUE(*result.Ok);
}

TEST(HealthCheckTest, EveryProbeAnswersExactlyOnce) {
  THealthServer server;
  const int threads = ThreadCount();
  constexpr int kProbes = 6;
  int calls[kProbes] = {};
  for (int i = 0; i < kProbes; ++i)
    CheckHealth("127.0.0.1", server.Port(), [&calls, i](bool ok) {
      EXPECT_TRUE(ok);
      ++calls[i];
    });
  ASSERT_TRUE(PumpUiUntil([&] {
    for (int c : calls)
      if (c == 0) return false;
    return true;
  }));
  // Once every probe thread has ended, a stray second answer would be in the queue.
  ASSERT_TRUE(WaitUntil([&] { return ThreadCount() == threads; }));
  RunPendingUi();
  for (int c : calls) EXPECT_EQ(c, 1);
}

TEST(HealthCheckTest, RefusedConnectionIsFalse) {
  auto result = Probe("127.0.0.1", ClosedPort());
  ASSERT_TRUE(result.Ok.has_value());
  EXPECT_FALSE(*result.Ok);
}

struct TSilentCase {
  const char* Name;
  bool Accepts;  // an HTTP server that reads the request and never answers
};

class UnansweredProbeTest : public ::testing::TestWithParam<TSilentCase> {};

TEST_P(UnansweredProbeTest, IsFalseAfterTheResponseTimeout) {
  std::optional<THealthServer> server;
  std::optional<TSilentListener> listener;
  int port;
  if (GetParam().Accepts) {
    server.emplace();
    server->HoldRequests();
    port = server->Port();
  } else {
    listener.emplace();
    port = listener->Port();
  }
  auto result = Probe("127.0.0.1", port);
  ASSERT_TRUE(result.Ok.has_value());
  EXPECT_FALSE(*result.Ok);
  // The answer had its 800 ms (less the client's checking interval).
  EXPECT_GE(result.Elapsed, 750ms);
}

INSTANTIATE_TEST_SUITE_P(Health, UnansweredProbeTest,
                         ::testing::Values(TSilentCase{"NeverAccepted", false},
                                           TSilentCase{"AcceptedNeverAnswered", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(HealthCheckTest, EmptyCallbackStillProbesAndCallsNothing) {
  THealthServer server;
  std::vector<std::string> errors;
  SetUiErrorReporter([&errors](const std::string& message) { errors.push_back(message); });
  // Compared by identity, not by count: a probe thread of an earlier test may still be
  // ending and would lower the count meanwhile.
  const std::set<std::string> before = ThreadIds();
  const int hits = server.Hits();
  CheckHealth("127.0.0.1", server.Port(), {});
  // The probe reaches the server, posts its result and its thread ends; the posted
  // item then runs without calling anything.
  EXPECT_TRUE(PumpUiUntil([&] {
    if (server.Hits() != hits + 1) return false;
    const std::set<std::string> now = ThreadIds();
    return std::includes(before.begin(), before.end(), now.begin(), now.end());
  }));
  RunPendingUi();
  SetUiErrorReporter(nullptr);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// Reads the fake's output until a line starting with `prefix` arrives.
std::string ReadLineStarting(TOutputPipe& output, const std::string& prefix) {
  std::string text;
  auto deadline = TClock::now() + 10s;
  while (TClock::now() < deadline) {
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      if (text.compare(start, prefix.size(), prefix) == 0) return text.substr(start, end - start);
    char buf[512];
    const TOutputPipe::TRead got = output.Read(buf, sizeof buf, 100ms);
    if (got.Status == TOutputPipe::TStatus::TimedOut) continue;
    if (got.Status != TOutputPipe::TStatus::Data) break;
    text.append(buf, got.Count);
  }
  return {};
}

TEST(HealthCheckTest, FakeServerIsNotReadyUntilItSaysSo) {
  TTempDir dir;
  std::string ready = dir / "ready";
  std::string hits = dir / "hits";
  std::string portFile = dir / "port";
  auto child = TChildProcess::Spawn(
      {{TOVIMERE_FAKE_LLAMA_SERVER, "--port", "0", "--health-delay-ms", "0", "--ready-file", ready,
        "--health-hits-file", hits, "--port-file", portFile},
       dir.Path()});
  ASSERT_TRUE(child) << child.ErrorCode;
  const std::string prefix = "server in ascolto su http://127.0.0.1:";
  std::string line = ReadLineStarting(child->Output(), prefix);
  ASSERT_FALSE(line.empty());
  int port = std::stoi(line.substr(prefix.size()));
  EXPECT_EQ(ReadFile(portFile), std::to_string(port) + "\n");

  auto before = Probe("127.0.0.1", port);
  ASSERT_TRUE(before.Ok.has_value());
  EXPECT_FALSE(*before.Ok);  // 503 while loading

  WriteFile(ready, "");
  auto after = Probe("127.0.0.1", port);
  ASSERT_TRUE(after.Ok.has_value());
  EXPECT_TRUE(*after.Ok);
  // The fake records the answers it gave, for tests that wait on them.
  EXPECT_EQ(ReadFile(hits), "503\n200\n");
}

}  // namespace
