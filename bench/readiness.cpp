// Readiness through the real main window (offscreen): the time from the moment the fake
// llama-server would first answer /health with 200 to the window showing "Pronto: ...",
// over 20 starts (median and worst).

#include <QEventLoop>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "WindowBench.h"

namespace {

constexpr int kRuns = 20;

// Whether the fake server has answered a /health probe (503: not ready yet).
bool Probed(const std::string& hitsFile) {
  std::ifstream in(hitsFile);
  std::string line;
  return static_cast<bool>(std::getline(in, line));
}

double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  UseOffscreenPlatform();
  QApplication app(argc, argv);
  InstallUiQueueOnQt();
  TTempDir dir;
  TDialogRecorder dialogs;
  ::setenv("FAKE_LLAMA_HEALTH_DELAY_MS", "0", 1);
  ::setenv("FAKE_LLAMA_QUIET", "1", 1);
  const TReservedPort port;
  PrepareProgramFolder(dir, "Port=" + std::to_string(port.Port()) + "\n");
  TfrmMain w(dir.Path(), BareMachine(dir));
  w.show();

  std::vector<double> samples;
  for (int run = 0; run < kRuns; ++run) {
    const std::string readyFile = dir / ("ready-" + std::to_string(run));
    const std::string hitsFile = dir / ("hits-" + std::to_string(run));
    ::setenv("FAKE_LLAMA_READY_FILE", readyFile.c_str(), 1);
    ::setenv("FAKE_LLAMA_HEALTH_HITS_FILE", hitsFile.c_str(), 1);

    QEventLoop loop;
    TClock::time_point readyAt{};
    TClock::time_point shownAt{};
    const auto deadline = TClock::now() + std::chrono::minutes(1);
    const auto title = QObject::connect(&w, &QWidget::windowTitleChanged, [&](const QString& t) {
      if (t.contains("Pronto: ")) {
        shownAt = TClock::now();
        loop.quit();
      }
    });
    // Watches for the server listening and probed (not ready yet), then makes it ready.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (TClock::now() > deadline) loop.quit();
      if (readyAt == TClock::time_point{} && Probed(hitsFile)) {
        WriteFile(readyFile, "");
        readyAt = TClock::now();
      }
    });
    watch.start(1);
    // The port of the last run may still be held for a moment: then the next free one.
    dialogs.Answers.push_back(true);
    Find<QPushButton>(&w, "btnStart")->click();
    loop.exec();
    watch.stop();
    QObject::disconnect(title);
    Find<QPushButton>(&w, "btnStop")->click();
    if (shownAt == TClock::time_point{} || readyAt == TClock::time_point{}) {
      std::fprintf(stderr, "run %d: the server did not become ready in time\n", run + 1);
      return 1;
    }
    samples.push_back(Ms(shownAt - readyAt));
  }
  std::sort(samples.begin(), samples.end());
  const double median = (samples[kRuns / 2 - 1] + samples[kRuns / 2]) / 2;
  std::printf(
      "from the first 200 possible to \"Pronto\": median %.1f ms, worst %.1f ms (%d runs)\n",
      median, samples.back(), kRuns);
  return 0;
}
