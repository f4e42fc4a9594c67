#pragma once
// The running server's live figures from its /metrics page (Prometheus text, served when
// it was started with --metrics): generation and prompt speed over the last interval,
// requests in progress, and the process's resident memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// Every sample of a Prometheus text page by its name (labels, if any, kept in the name:
// `name{a="b"}`). Comments, blank lines and lines that are no sample are skipped.
std::map<std::string, double> ParsePrometheusText(const std::string& text);

// The server's counters at one read.
struct TMetricsCounters {
  double PromptTokens = 0;      // llamacpp:prompt_tokens_total
  double PromptSeconds = 0;     // llamacpp:prompt_seconds_total
  double PredictedTokens = 0;   // llamacpp:tokens_predicted_total
  double PredictedSeconds = 0;  // llamacpp:tokens_predicted_seconds_total
  double RequestsProcessing = 0;
};

// The counters of a /metrics page; nothing when the page has none of llama.cpp's.
std::optional<TMetricsCounters> CountersFromMetrics(const std::string& text);

// Speeds between two reads, in tokens per second of work (0 when nothing was done).
struct TMetricsRates {
  double GenerationPerSecond = 0;
  double PromptPerSecond = 0;
};

// The rates from the counters' growth since `previous` (the first read: since zero). A
// counter that went down means the server started again: its interval then counts from
// zero, so no rate is negative or made of two servers' counts.
TMetricsRates RatesBetween(const std::optional<TMetricsCounters>& previous,
                           const TMetricsCounters& current);

// What one read gives the window.
struct TLiveSample {
  // When it was read, for the chart's time line.
  std::chrono::steady_clock::time_point At;
  // False when /metrics could not be read; Problem says why.
  bool Ok = false;
  std::string Problem;
  TMetricsRates Rates;
  double RequestsProcessing = 0;
  // The server process's resident memory; nothing when it could not be read.
  std::optional<int64_t> ResidentBytes;
};

// Where to read and how.
struct TMetricsTarget {
  std::string Host = "127.0.0.1";
  int32_t Port = 0;
  // The server's process, for its memory (0: none).
  int64_t ProcessId = 0;
  // Sent as "Authorization: Bearer <key>" when not empty (a server started with an API key).
  std::string ApiKey;
  // A router serves several models: then "?model=<id>" names the one to read.
  std::string ModelId;
};

// The target of a server listening on `host`: one listening on every address (0.0.0.0,
// ::, or no host) is read through loopback.
TMetricsTarget LocalMetricsTarget(const std::string& host, int32_t port, int64_t processId);

// The address of the /metrics page for `target`.
std::string MetricsUrl(const TMetricsTarget& target);

// One read of /metrics (blocking, up to about a second) and the rates since `previous`,
// which it updates. Never throws: a failure is a sample with Ok false.
TLiveSample ReadLiveSample(const TMetricsTarget& target, std::optional<TMetricsCounters>& previous);

// Reads /metrics once per `interval` on a counted worker, and hands each sample to
// `onSample` on the UI thread, until Stop or destruction. Made and stopped on the UI
// thread; after Stop nothing more is delivered.
class TServerMetricsReader {
 public:
  using TSampleProc = std::function<void(const TLiveSample&)>;
  TServerMetricsReader(TMetricsTarget target, TSampleProc onSample,
                       std::chrono::milliseconds interval = std::chrono::seconds(1));
  TServerMetricsReader(const TServerMetricsReader&) = delete;
  TServerMetricsReader& operator=(const TServerMetricsReader&) = delete;
  ~TServerMetricsReader();

  void Stop();

 private:
  struct TShared;
  std::shared_ptr<TShared> FShared;
};
