// Switching models through the real main window (offscreen) against the fake engine: with
// the router up and model a in memory, the time from "Carica" of model b to the list
// showing it "in memoria", less the fake's own load time, over 20 loads (median and
// worst); then, for comparison, one-model mode's switch: "Ferma Server" and a start of b
// until "Pronto", less the fake's own readiness delay.

#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "WindowBench.h"

namespace {

constexpr int kRuns = 20;
constexpr int kLoadMs = 200;  // the fake's load time, and its readiness delay

double Ms(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

QString State(TfrmMain& w, const QString& id) {
  auto* list = Find<QTreeWidget>(&w, "lstRouterModels");
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->text(0) == id) return list->topLevelItem(i)->text(1);
  return {};
}

// Runs the event loop until `done` holds (checked every millisecond) or a minute passes.
bool WaitFor(const std::function<bool()>& done) {
  if (done()) return true;
  QEventLoop loop;
  QTimer watch;
  const auto deadline = TClock::now() + std::chrono::minutes(1);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (done() || TClock::now() > deadline) loop.quit();
  });
  watch.start(1);
  loop.exec();
  return done();
}

void Select(TfrmMain& w, const QString& fileName) {
  auto* combo = Find<QComboBox>(&w, "cmbModel");
  WaitFor([&] { return combo->findText(fileName, Qt::MatchStartsWith) >= 0; });
  combo->setCurrentIndex(combo->findText(fileName, Qt::MatchStartsWith));
}

void Report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double median = (samples[kRuns / 2 - 1] + samples[kRuns / 2]) / 2;
  std::printf("%s: median %.1f ms, worst %.1f ms (%d runs, %d ms of the fake's own left out)\n",
              what, median, samples.back(), kRuns, kLoadMs);
}

}  // namespace

int main(int argc, char** argv) {
  UseOffscreenPlatform();
  QApplication app(argc, argv);
  InstallUiQueueOnQt();
  TTempDir dir;
  TDialogRecorder dialogs;
  ::setenv("FAKE_LLAMA_LOAD_MS", std::to_string(kLoadMs).c_str(), 1);
  ::setenv("FAKE_LLAMA_HEALTH_DELAY_MS", std::to_string(kLoadMs).c_str(), 1);
  ::setenv("FAKE_LLAMA_QUIET", "1", 1);
  const TReservedPort port;
  PrepareProgramFolder(dir, "Port=" + std::to_string(port.Port()) + "\n");
  WriteFile(dir / "models/b.gguf", "GGUF");
  WriteFile(dir / "config.ini",
            ReadFile(dir / "config.ini") + "[Router]\nMode=all\nModelsMax=0\nIdleMinutes=0\n");
  TfrmMain w(dir.Path(), BareMachine(dir));
  w.show();
  auto* mode = Find<QComboBox>(&w, "cmbRouterMode");
  if (!WaitFor([&] { return mode->isEnabled(); })) {
    std::fprintf(stderr, "the engine's abilities were not read\n");
    return 1;
  }

  Select(w, "a.gguf");
  Find<QPushButton>(&w, "btnStart")->click();
  if (!WaitFor([&] { return State(w, "a") == "in memoria"; })) {
    std::fprintf(stderr, "model a was not loaded\n");
    return 1;
  }
  std::vector<double> router;
  auto* list = Find<QTreeWidget>(&w, "lstRouterModels");
  for (int run = 0; run < kRuns; ++run) {
    list->setCurrentItem(list->findItems("b", Qt::MatchExactly, 0).front());
    if (run > 0) {
      Find<QPushButton>(&w, "btnRouterUnload")->click();
      WaitFor([&] { return State(w, "b") == "non caricato"; });
    }
    const auto pressed = TClock::now();
    Find<QPushButton>(&w, "btnRouterLoad")->click();
    if (!WaitFor([&] { return State(w, "b") == "in memoria"; })) {
      std::fprintf(stderr, "run %d: model b was not loaded\n", run + 1);
      return 1;
    }
    router.push_back(Ms(TClock::now() - pressed) - kLoadMs);
  }
  Find<QPushButton>(&w, "btnStop")->click();

  mode->setCurrentIndex(0);
  std::vector<double> oneModel;
  auto* status = Find<QLabel>(&w, "lblStatus");
  Select(w, "a.gguf");
  dialogs.Answers.push_back(true);
  Find<QPushButton>(&w, "btnStart")->click();
  WaitFor([&] { return status->text().startsWith("Pronto"); });
  for (int run = 0; run < kRuns; ++run) {
    const QString next = run % 2 == 0 ? "b.gguf" : "a.gguf";
    const auto pressed = TClock::now();
    Find<QPushButton>(&w, "btnStop")->click();
    Select(w, next);
    // The port of the last run may still be held for a moment: then the next free one.
    dialogs.Answers.push_back(true);
    Find<QPushButton>(&w, "btnStart")->click();
    if (!WaitFor([&] { return status->text().startsWith("Pronto"); })) {
      std::fprintf(stderr, "run %d: the server did not become ready\n", run + 1);
      return 1;
    }
    oneModel.push_back(Ms(TClock::now() - pressed) - kLoadMs);
  }
  Find<QPushButton>(&w, "btnStop")->click();
  Report("router: \"Carica\" of b to \"in memoria\", over the load itself", router);
  Report("one model: stop and start of the other until \"Pronto\", over the readiness", oneModel);
  return 0;
}
