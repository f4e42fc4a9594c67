// The live figures of a running server: the Prometheus page read, the rates from counter
// differences (also across a restart), the reader against a real loopback server and
// against the fake llama-server, and a process's resident memory.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/uProcess.h"
#include "platform/uProcessMemory.h"
#include "platform/uUiQueue.h"
#include "platform/uWorkers.h"
#include "server/uServerMetrics.h"
#include "support/TestSupport.h"

namespace {

TSpawnResult Start(std::vector<std::string> argv) {
  TSpawnRequest request;
  request.Argv = std::move(argv);
  return TChildProcess::Spawn(request);
}

std::string Page(double promptTokens, double promptSeconds, double tokens, double seconds,
                 int processing = 0) {
  return "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed.\n"
         "# TYPE llamacpp:prompt_tokens_total counter\n"
         "llamacpp:prompt_tokens_total " +
         std::to_string(promptTokens) + "\nllamacpp:prompt_seconds_total " +
         std::to_string(promptSeconds) + "\nllamacpp:tokens_predicted_total " +
         std::to_string(tokens) + "\nllamacpp:tokens_predicted_seconds_total " +
         std::to_string(seconds) +
         "\nllamacpp:prompt_tokens_seconds 999\nllamacpp:predicted_tokens_seconds 999\n"
         "llamacpp:requests_processing " +
         std::to_string(processing) + "\n";
}

}  // namespace

TEST(PrometheusText, SamplesByNameWithCommentsLabelsAndTimestampsSkipped) {
  const auto samples = ParsePrometheusText(
      "# HELP a Something.\n"
      "# TYPE a counter\n"
      "a 12\n"
      "  b 1.5e3 1700000000000\r\n"
      "c{slot=\"0\", name=\"x y\"} 7\n"
      "d NaN\n"
      "\n"
      "broken\n"
      "e twelve\n"
      "f{unclosed 3\n"
      "g -4\n");
  EXPECT_EQ(samples.at("a"), 12);
  EXPECT_EQ(samples.at("b"), 1500);
  EXPECT_EQ(samples.at("c{slot=\"0\", name=\"x y\"}"), 7);
  EXPECT_TRUE(std::isnan(samples.at("d")));
  EXPECT_EQ(samples.at("g"), -4);
  for (const char* bad : {"broken", "e", "f{unclosed", "#"})
    EXPECT_EQ(samples.count(bad), 0u) << bad;
  EXPECT_EQ(samples.size(), 5u);
}

TEST(PrometheusText, CountersOfLlamaCppOnlyWhenThePageHasThem) {
  const auto counters = CountersFromMetrics(Page(100, 0.5, 40, 2, 3));
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->PromptTokens, 100);
  EXPECT_EQ(counters->PromptSeconds, 0.5);
  EXPECT_EQ(counters->PredictedTokens, 40);
  EXPECT_EQ(counters->PredictedSeconds, 2);
  EXPECT_EQ(counters->RequestsProcessing, 3);
  EXPECT_FALSE(CountersFromMetrics("# nothing here\nprocess_cpu_seconds_total 3\n"));
  EXPECT_FALSE(CountersFromMetrics("<html>not found</html>"));
}

TEST(LiveRates, FromCounterDifferencesNeverNegativeNorHuge) {
  struct TCase {
    const char* Name;
    std::optional<TMetricsCounters> Before;
    TMetricsCounters After;
    double Generation;
    double Prompt;
  };
  // {prompt tokens, prompt seconds, generated tokens, generation seconds, requests}
  const std::vector<TCase> cases{
      {"first read: since zero", std::nullopt, {200, 1, 84, 2, 0}, 42, 200},
      {"steady work", TMetricsCounters{200, 1, 84, 2, 1}, {600, 2, 184, 4, 1}, 50, 400},
      {"idle: nothing moved", TMetricsCounters{600, 2, 184, 4, 0}, {600, 2, 184, 4, 0}, 0, 0},
      {"only generation moved", TMetricsCounters{600, 2, 184, 4, 1}, {600, 2, 194, 4.5, 1}, 20, 0},
      {"restart: counters back to zero",
       TMetricsCounters{600, 2, 184, 4, 0},
       {0, 0, 0, 0, 0},
       0,
       0},
      {"restart, then work within the interval",
       TMetricsCounters{600, 2, 184, 4, 0},
       {30, 0.1, 12, 0.4, 1},
       30,
       300},
      {"restart of one pair only",
       TMetricsCounters{600, 2, 184, 4, 0},
       {650, 2.5, 10, 1, 0},
       10,
       100},
      {"tokens without time (rounded away) say nothing",
       TMetricsCounters{0, 0, 10, 1, 0},
       {0, 0, 20, 1.0000001, 0},
       0,
       0},
  };
  for (const TCase& c : cases) {
    const TMetricsRates rates = RatesBetween(c.Before, c.After);
    EXPECT_DOUBLE_EQ(rates.GenerationPerSecond, c.Generation) << c.Name;
    EXPECT_DOUBLE_EQ(rates.PromptPerSecond, c.Prompt) << c.Name;
  }
}

TEST(LiveRates, TheAddressNamesTheModelOfARouterEncoded) {
  TMetricsTarget target;
  target.Port = 8081;
  EXPECT_EQ(MetricsUrl(target), "http://127.0.0.1:8081/metrics");
  target.ModelId = "qwen 7b/q4&x";
  target.Host = "::1";
  EXPECT_EQ(MetricsUrl(target), "http://[::1]:8081/metrics?model=qwen%207b%2Fq4%26x");
}

TEST(LiveRates, AServerOnEveryAddressIsReadThroughLoopback) {
  for (const auto& [host, expected] :
       std::vector<std::pair<std::string, std::string>>{{"0.0.0.0", "127.0.0.1"},
                                                        {"", "127.0.0.1"},
                                                        {"::", "::1"},
                                                        {"192.168.1.5", "192.168.1.5"}}) {
    const TMetricsTarget target = LocalMetricsTarget(host, 8080, 42);
    EXPECT_EQ(target.Host, expected) << host;
    EXPECT_EQ(target.Port, 8080);
    EXPECT_EQ(target.ProcessId, 42);
  }
}

TEST(ProcessMemory, ResidentBytesOfALiveProcessNothingForAGoneOne) {
  const auto own = ProcessResidentBytes(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 1024 * 1024);
  EXPECT_FALSE(ProcessResidentBytes(0));
  EXPECT_FALSE(ProcessResidentBytes(-5));
  // A child that has ended and been reaped has no entry any more.
  TSpawnResult child = Start({"/bin/true"});
  ASSERT_TRUE(child);
  const int64_t pid = child->Id();
  ASSERT_TRUE(child->WaitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(ProcessResidentBytes(pid));
}

namespace {

// A loopback server answering /metrics with the pages and statuses a test queues (the
// last one repeats), recording what each request carried.
class TMetricsServer {
 public:
  TMetricsServer() {
    FServer.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(FMutex);
      FAuthorizations.push_back(req.get_header_value("Authorization"));
      FModels.push_back(req.has_param("model") ? req.get_param_value("model") : "-");
      const auto [status, body] = FAnswers.size() > 1 ? FAnswers.front() : FAnswers.back();
      if (FAnswers.size() > 1) FAnswers.pop_front();
      res.status = status;
      res.set_content(body, "text/plain");
    });
    FPort = FServer.bind_to_any_port("127.0.0.1");
    FThread = std::thread([this] { FServer.listen_after_bind(); });
  }
  ~TMetricsServer() {
    FServer.stop();
    FThread.join();
  }
  int Port() const { return FPort; }
  void Queue(int status, std::string body) {
    std::lock_guard lock(FMutex);
    FAnswers.emplace_back(status, std::move(body));
  }
  std::vector<std::string> Authorizations() {
    std::lock_guard lock(FMutex);
    return FAuthorizations;
  }
  std::vector<std::string> Models() {
    std::lock_guard lock(FMutex);
    return FModels;
  }

 private:
  httplib::Server FServer;
  int FPort = 0;
  std::thread FThread;
  std::mutex FMutex;
  std::deque<std::pair<int, std::string>> FAnswers;
  std::vector<std::string> FAuthorizations;
  std::vector<std::string> FModels;
};

}  // namespace

TEST(LiveReads, EachReadGivesTheRatesSinceTheLastAndSaysWhyOneFailed) {
  TMetricsServer server;
  server.Queue(200, Page(100, 1, 30, 1, 1));
  server.Queue(200, Page(500, 2, 90, 3, 2));
  server.Queue(501, "{\"error\":\"metrics not supported\"}");
  server.Queue(200, Page(0, 0, 0, 0));  // restarted
  server.Queue(401, "unauthorized");
  server.Queue(200, "no counters here");
  TMetricsTarget target;
  target.Port = server.Port();
  target.ProcessId = ::getpid();
  std::optional<TMetricsCounters> previous;

  struct TExpected {
    bool Ok;
    double Generation;
    double Prompt;
    double Requests;
    const char* Problem;
  };
  const std::vector<TExpected> expected{
      {true, 30, 100, 1, ""},
      {true, 30, 400, 2, ""},
      {false, 0, 0, 0, "il server non fornisce le metriche (avviato senza --metrics)"},
      {true, 0, 0, 0, ""},
      {false, 0, 0, 0, "il server chiede una chiave API valida per le metriche"},
      {false, 0, 0, 0, "la pagina delle metriche non contiene i contatori di llama.cpp"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TLiveSample sample = ReadLiveSample(target, previous);
    EXPECT_EQ(sample.Ok, expected[i].Ok) << i;
    EXPECT_EQ(sample.Rates.GenerationPerSecond, expected[i].Generation) << i;
    EXPECT_EQ(sample.Rates.PromptPerSecond, expected[i].Prompt) << i;
    EXPECT_EQ(sample.RequestsProcessing, expected[i].Requests) << i;
    EXPECT_EQ(sample.Problem, expected[i].Problem) << i;
    ASSERT_TRUE(sample.ResidentBytes) << i;
    EXPECT_GT(*sample.ResidentBytes, 0) << i;
  }
  // No key, no model: neither is sent.
  EXPECT_EQ(server.Authorizations().front(), "");
  EXPECT_EQ(server.Models().front(), "-");
}

TEST(LiveReads, TheKeyAndTheModelGoWithTheRequest) {
  TMetricsServer server;
  server.Queue(200, Page(1, 1, 1, 1));
  TMetricsTarget target;
  target.Port = server.Port();
  target.ApiKey = "segreta-123";
  target.ModelId = "modello a";
  std::optional<TMetricsCounters> previous;
  EXPECT_TRUE(ReadLiveSample(target, previous).Ok);
  EXPECT_EQ(server.Authorizations(), std::vector<std::string>{"Bearer segreta-123"});
  EXPECT_EQ(server.Models(), std::vector<std::string>{"modello a"});
}

TEST(LiveReads, NoServerIsAProblemNotAThrow) {
  TListeningSocket closed;
  const int port = closed.Port();
  closed.Close();
  TMetricsTarget target;
  target.Port = port;
  std::optional<TMetricsCounters> previous;
  const TLiveSample sample = ReadLiveSample(target, previous);
  EXPECT_FALSE(sample.Ok);
  EXPECT_EQ(sample.Problem.rfind("metriche non raggiungibili: ", 0), 0u) << sample.Problem;
  EXPECT_FALSE(sample.ResidentBytes);  // no process named
}

// The reader on its worker against the fake llama-server generating 25 tokens a second:
// samples reach the UI thread with that speed, the server's memory, one request in
// progress; after Stop nothing more arrives and the worker ends.
TEST(LiveReads, TheReaderFollowsTheFakeServersCounters) {
  BindUiThreadToCurrent();
  TTempDir dir;
  const std::string portFile = dir / "port";
  TEnvScope env({{"FAKE_LLAMA_GENERATE", "25,250"}, {"FAKE_LLAMA_QUIET", "1"}});
  TSpawnResult server =
      Start({TOVIMERE_FAKE_LLAMA_SERVER, "--metrics", "--port", "0", "--port-file", portFile});
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(portFile).empty(); }));
  TMetricsTarget target;
  target.Port = std::stoi(ReadFile(portFile));
  target.ProcessId = server->Id();

  std::vector<TLiveSample> samples;
  auto reader = std::make_unique<TServerMetricsReader>(
      target, [&](const TLiveSample& sample) { samples.push_back(sample); },
      std::chrono::milliseconds(200));
  // The first read counts from the start; the ones after it see only the 25 a second.
  ASSERT_TRUE(PumpUiUntil([&] {
    return samples.size() >= 3 && samples.back().Ok && samples.back().Rates.GenerationPerSecond > 0;
  }));
  const TLiveSample& last = samples.back();
  EXPECT_NEAR(last.Rates.GenerationPerSecond, 25, 0.01);
  EXPECT_NEAR(last.Rates.PromptPerSecond, 250, 0.1);
  EXPECT_EQ(last.RequestsProcessing, 1);
  ASSERT_TRUE(last.ResidentBytes);
  EXPECT_GT(*last.ResidentBytes, 0);

  reader->Stop();
  const std::size_t count = samples.size();
  ASSERT_TRUE(WaitUntil([] { return ActiveWorkers() == 0; }));
  RunPendingUi();
  EXPECT_EQ(samples.size(), count);
  reader.reset();
}

TEST(LiveReads, AServerStartedWithoutMetricsSaysSo) {
  TTempDir dir;
  const std::string portFile = dir / "port";
  TSpawnResult server =
      Start({TOVIMERE_FAKE_LLAMA_SERVER, "--quiet", "--port", "0", "--port-file", portFile});
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(portFile).empty(); }));
  TMetricsTarget target;
  target.Port = std::stoi(ReadFile(portFile));
  std::optional<TMetricsCounters> previous;
  const TLiveSample sample = ReadLiveSample(target, previous);
  EXPECT_FALSE(sample.Ok);
  EXPECT_EQ(sample.Problem, "il server non fornisce le metriche (avviato senza --metrics)");
}
