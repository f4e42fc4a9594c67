// The live speed chart's cost on both sides:
// - the window: the chart holding five minutes of points, one update (a sample appended,
//   the oldest dropped, the axes moved) and its repaint, timed 1,000 times; then the chart
//   following the fake llama-server while it generates, for 20 s at the real one-a-second
//   cadence, as the UI thread's CPU time per second beyond the same time idle;
// - the server: the fake llama-server's output rate (a flood of 100-byte lines through its
//   pipe) with nobody reading /metrics, with a reader once a second and one every 10 ms;
//   rounds alternating, best of 5 each.

#include <time.h>

#include <QApplication>
#include <QChartView>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "WindowBench.h"
#include "platform/uProcess.h"
#include "server/uServerMetrics.h"
#include "ui/uLiveSpeedChart.h"

namespace {

constexpr int kUpdates = 1000;
constexpr int kLiveSeconds = 20;
constexpr long kFloodLines = 10000000;
constexpr int kRounds = 5;

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TLiveSample Sample(TClock::time_point at, double generation) {
  TLiveSample sample;
  sample.At = at;
  sample.Ok = true;
  sample.Rates = {generation, generation * 10};
  sample.RequestsProcessing = 1;
  sample.ResidentBytes = 700LL * 1024 * 1024;
  return sample;
}

// Runs the event loop for `seconds`.
void Spin(int seconds) {
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
}

TSpawnResult StartServer(std::vector<std::string> argv) {
  TSpawnRequest request;
  request.Argv = std::move(argv);
  return TChildProcess::Spawn(request);
}

// The port the fake server wrote once it listened.
int WaitForPort(const std::string& portFile) {
  for (;;) {
    const std::string text = ReadFile(portFile);
    if (!text.empty()) return std::stoi(text);
    QApplication::processEvents(QEventLoop::AllEvents, 1);
  }
}

// One flood of the fake server, read to its end; lines a second. `interval` 0: no reader.
double FloodRate(const TTempDir& dir, std::chrono::milliseconds interval, int round) {
  const std::string portFile =
      dir / ("port-" + std::to_string(interval.count()) + "-" + std::to_string(round));
  TSpawnResult server =
      StartServer({TOVIMERE_FAKE_LLAMA_SERVER, "--metrics", "--port", "0", "--port-file", portFile,
                   "--flood", std::to_string(kFloodLines), "--exit-after-ms", "0"});
  if (!server) {
    std::fprintf(stderr, "the fake server did not start\n");
    std::exit(1);
  }
  const auto start = TClock::now();
  std::unique_ptr<TServerMetricsReader> reader;
  long reads = 0;
  std::vector<char> buffer(1 << 16);
  long bytes = 0;
  bool portRead = false;
  for (;;) {
    // The reader begins as soon as the port is known, the flood being under way.
    if (!portRead && interval.count() > 0) {
      const std::string text = ReadFile(portFile);
      if (!text.empty()) {
        portRead = true;
        TMetricsTarget target;
        target.Port = std::stoi(text);
        target.ProcessId = server->Id();
        reader = std::make_unique<TServerMetricsReader>(
            target, [&reads](const TLiveSample& s) { reads += s.Ok ? 1 : 0; }, interval);
      }
    }
    const TOutputPipe::TRead got =
        server->Output().Read(buffer.data(), buffer.size(), std::chrono::milliseconds(5));
    if (got.Status == TOutputPipe::TStatus::Data)
      bytes += static_cast<long>(got.Count);
    else if (got.Status == TOutputPipe::TStatus::Ended)
      break;
    RunPendingUi();
  }
  const double seconds = Seconds(TClock::now() - start);
  if (reader) reader->Stop();
  server->WaitFor(std::chrono::seconds(10));
  RunPendingUi();
  if (bytes < kFloodLines * 100) {
    std::fprintf(stderr, "flood cut short: %ld bytes\n", bytes);
    std::exit(1);
  }
  if (interval.count() > 0 && reads == 0) {
    std::fprintf(stderr, "no /metrics read succeeded during the flood\n");
    std::exit(1);
  }
  return static_cast<double>(kFloodLines) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  UseOffscreenPlatform();
  QApplication app(argc, argv);
  InstallUiQueueOnQt();
  TTempDir dir;

  // The chart as the main window holds it, five minutes full.
  TLiveSpeedChart chart;
  chart.resize(680, 150);
  chart.show();
  QWidget* viewport = chart.findChild<QChartView*>("chvLiveSpeed")->viewport();
  const auto origin = TClock::now();
  for (int second = 0; second <= TLiveSpeedChart::kWindowSeconds; ++second)
    chart.AddSample(Sample(origin + std::chrono::seconds(second), 20 + second % 7));
  QApplication::processEvents();

  // CPU time of the UI thread, so other programs' use of the cores does not count; the
  // wall clock beside it.
  std::vector<double> updates;
  std::vector<double> walls;
  for (int i = 1; i <= kUpdates; ++i) {
    const auto at = origin + std::chrono::seconds(TLiveSpeedChart::kWindowSeconds + i);
    const auto begin = TClock::now();
    const double cpuBegin = ThreadCpuMs();
    chart.AddSample(Sample(at, 20 + i % 11));
    viewport->repaint();  // what the next paint event would do, at once
    updates.push_back(ThreadCpuMs() - cpuBegin);
    walls.push_back(Ms(TClock::now() - begin));
  }
  for (auto* list : {&updates, &walls}) std::sort(list->begin(), list->end());
  double total = 0;
  for (double u : updates) total += u;
  std::printf(
      "one update with its repaint, five minutes of points shown: CPU mean %.3f ms, median "
      "%.3f ms, worst %.3f ms; wall clock median %.3f ms, worst %.3f ms (%d updates)\n",
      total / kUpdates, updates[kUpdates / 2], updates.back(), walls[kUpdates / 2], walls.back(),
      kUpdates);

  // Idle for the same time first: what the event loop costs anyway.
  double cpu = ThreadCpuMs();
  Spin(kLiveSeconds);
  const double idleMs = ThreadCpuMs() - cpu;

  ::setenv("FAKE_LLAMA_GENERATE", "30,300", 1);
  const std::string portFile = dir / "port-live";
  TSpawnResult server = StartServer(
      {TOVIMERE_FAKE_LLAMA_SERVER, "--metrics", "--quiet", "--port", "0", "--port-file", portFile});
  ::unsetenv("FAKE_LLAMA_GENERATE");
  TMetricsTarget target;
  target.Port = WaitForPort(portFile);
  target.ProcessId = server->Id();
  chart.Follow(target);
  cpu = ThreadCpuMs();
  Spin(kLiveSeconds);
  const double liveMs = ThreadCpuMs() - cpu;
  chart.StopFollowing();
  std::printf(
      "following a generating server for %d s (one read a second): UI thread %.2f ms CPU a "
      "second (%.2f ms idle, so %.2f ms a second for the updates)\n",
      kLiveSeconds, liveMs / kLiveSeconds, idleMs / kLiveSeconds, (liveMs - idleMs) / kLiveSeconds);
  server->KillTree();
  server->WaitFor(std::chrono::seconds(5));

  // The server side.
  const std::vector<std::pair<const char*, std::chrono::milliseconds>> modes{
      {"no /metrics reads", std::chrono::milliseconds(0)},
      {"one read a second", std::chrono::milliseconds(1000)},
      {"a read every 10 ms", std::chrono::milliseconds(10)}};
  std::vector<double> best(modes.size(), 0);
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t m = 0; m < modes.size(); ++m)
      best[m] = std::max(best[m], FloodRate(dir, modes[m].second, round));
  for (std::size_t m = 0; m < modes.size(); ++m)
    std::printf("fake server output, %s: %.2f M lines/s (%.3f of the rate without reads)\n",
                modes[m].first, best[m] / 1e6, best[m] / best[0]);
  return 0;
}
