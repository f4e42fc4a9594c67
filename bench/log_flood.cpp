// A flood of server output through the real main window (offscreen): the fake
// llama-server prints 1,000,000 lines of 100 bytes as fast as it can, then ends. Reports
// the lines per second that reach the window, the worst lateness of a 10 ms timer during
// the flood (how long the event loop stalled), the memory after, and checks that every
// line reached the run's log file.

#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "WindowBench.h"
#include "core/uServerLogFile.h"

namespace {

constexpr long kLines = 1000000;
constexpr long kWidth = 100;
constexpr auto kTick = std::chrono::milliseconds(10);

// CPU time of the calling thread: between two ticks, how long the event loop worked
// without coming back, whatever the other programs on the machine take.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long CountFloodLines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  long count = 0;
  while (std::getline(in, line))
    if (line.rfind("riga ", 0) == 0 && line.size() + 1 == static_cast<std::size_t>(kWidth)) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  UseOffscreenPlatform();
  QApplication app(argc, argv);
  InstallUiQueueOnQt();
  TTempDir dir;
  TDialogRecorder dialogs;  // the end of the run is explained in a message: recorded
  ::setenv("FAKE_LLAMA_NO_HTTP", "1", 1);
  ::setenv("FAKE_LLAMA_FLOOD_LINES", std::to_string(kLines).c_str(), 1);
  ::setenv("FAKE_LLAMA_FLOOD_WIDTH", std::to_string(kWidth).c_str(), 1);
  ::setenv("FAKE_LLAMA_EXIT_AFTER_MS", "0", 1);
  const TReservedPort port;
  PrepareProgramFolder(dir, "Port=" + std::to_string(port.Port()) + "\n");
  const long rssBefore = StatusKiB("VmRSS");

  TfrmMain w(dir.Path(), BareMachine(dir));
  w.show();
  QEventLoop loop;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(kTick);
  TClock::time_point lastTick = TClock::now();
  TClock::duration worst{};
  double lastCpu = ThreadCpuMs();
  double worstCpu = 0;
  TClock::time_point worstCpuAt{};
  auto* log = Find<QPlainTextEdit>(&w, "memLog");
  const auto deadline = TClock::now() + std::chrono::minutes(10);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const auto now = TClock::now();
    worst = std::max(worst, now - lastTick - kTick);
    lastTick = now;
    const double cpu = ThreadCpuMs();
    if (cpu - lastCpu > worstCpu) {
      worstCpu = cpu - lastCpu;
      worstCpuAt = now;
    }
    lastCpu = cpu;
    // The end is explained once every line is in; the view may still be catching up.
    if ((!dialogs.Errors.isEmpty() && log->blockCount() >= 100000) || now > deadline) loop.quit();
  });
  ticker.start();
  const auto start = TClock::now();
  lastTick = start;
  lastCpu = ThreadCpuMs();
  Find<QPushButton>(&w, "btnStart")->click();
  loop.exec();
  const double seconds = Seconds(TClock::now() - start);
  ticker.stop();
  if (dialogs.Errors.isEmpty()) {
    std::fprintf(stderr, "the flood did not end in time\n");
    return 1;
  }
  const long rssAfter = StatusKiB("VmRSS");
  const int shown = log->blockCount();

  const auto files = ServerLogFiles(dir / "logs");
  const long inFile = files.empty() ? 0 : CountFloodLines(files.back());
  std::printf("lines: %ld of %ld bytes through the main window\n", kLines, kWidth);
  std::printf("lines shown per second: %.0f (%.2f s)\n", kLines / seconds, seconds);
  std::printf("worst lateness of a 10 ms timer: %.1f ms\n",
              std::chrono::duration<double, std::milli>(worst).count());
  std::printf("most UI-thread CPU time between two ticks: %.1f ms (%.2f s after the start)\n",
              worstCpu, Seconds(worstCpuAt - start));
  std::printf("memory (RSS): %.1f MB before the window, %.1f MB after the flood\n",
              rssBefore / 1024.0, rssAfter / 1024.0);
  std::printf("lines kept in the window: %d; flood lines in the log file: %ld\n", shown, inFile);
  if (inFile != kLines) {
    std::fprintf(stderr, "the log file holds %ld flood lines of %ld\n", inFile, kLines);
    return 1;
  }
  return 0;
}
