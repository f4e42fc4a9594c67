// Output capture throughput: the fake llama-server prints 1,000,000 lines of 100 bytes
// as fast as it can; we measure how many lines per second reach TLlamaProcess's OnLog
// (the UI queue drained by this program's own loop), and compare with `cat` of the same
// bytes to /dev/null.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/uAppConfig.h"
#include "platform/uUiQueue.h"
#include "server/uLlamaProcess.h"
#include "support/PlanSupport.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

constexpr long kLines = 1000000;
constexpr long kWidth = 100;
// Runs `argv` with stdout to `outPath`; the exit status, or -1 when it could not start.
int RunToFile(const std::vector<std::string>& args, const std::string& outPath) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace

int main() {
  TTempDir dir;
  const std::string fake = TOVIMERE_FAKE_LLAMA_SERVER;
  const std::string flood = std::to_string(kLines);
  const std::string width = std::to_string(kWidth);

  // The exact bytes the server prints, for the baseline.
  std::string bytesFile = dir / "output.txt";
  if (RunToFile(
          {fake, "--no-http", "--flood", flood, "--flood-width", width, "--exit-after-ms", "0"},
          bytesFile) != 0) {
    std::fprintf(stderr, "the fake server did not run\n");
    return 1;
  }
  const auto bytes = std::filesystem::file_size(bytesFile);

  auto catStart = TClock::now();
  if (RunToFile({"cat", bytesFile}, "/dev/null") != 0) {
    std::fprintf(stderr, "cat did not run\n");
    return 1;
  }
  double catSeconds = Seconds(TClock::now() - catStart);

  // The same output through the controller: pipe, reader thread, UI queue, OnLog.
  std::string exe = dir / kLlamaServerExe;
  std::filesystem::create_symlink(fake, exe);
  std::string model = dir / "m.gguf";
  WriteFile(model, "GGUF");
  ::setenv("FAKE_LLAMA_NO_HTTP", "1", 1);
  ::setenv("FAKE_LLAMA_FLOOD_LINES", flood.c_str(), 1);
  ::setenv("FAKE_LLAMA_FLOOD_WIDTH", width.c_str(), 1);
  ::setenv("FAKE_LLAMA_EXIT_AFTER_MS", "60000", 1);

  TAppConfig config(dir.Path());
  long received = 0;
  std::size_t receivedBytes = 0;
  TLlamaProcess process;
  process.SetOnLog([&](TLlamaProcess&, const std::string& line) {
    if (line.rfind("riga ", 0) == 0) {
      ++received;
      receivedBytes += line.size() + 1;
    }
  });
  auto captureStart = TClock::now();
  const double cpuStart = CpuSeconds();
  if (!process.Start(Plan(exe, model, config))) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  auto deadline = captureStart + std::chrono::minutes(5);
  while (received < kLines && TClock::now() < deadline) {
    RunPendingUi();
    WaitForUiWork(std::chrono::milliseconds(10));
  }
  double captureSeconds = Seconds(TClock::now() - captureStart);
  const double captureCpu = CpuSeconds() - cpuStart;
  process.Stop();
  if (received != kLines || receivedBytes != bytes) {
    std::fprintf(stderr, "received %ld lines (%zu bytes) of %ld (%ju bytes)\n", received,
                 receivedBytes, kLines, static_cast<uintmax_t>(bytes));
    return 1;
  }

  double captureRate = kLines / captureSeconds;
  double catRate = kLines / catSeconds;
  std::printf("lines: %ld of %ld bytes (%.1f MB)\n", kLines, kWidth, bytes / 1e6);
  std::printf("TLlamaProcess to OnLog: %.0f lines/s (%.3f s)\n", captureRate, captureSeconds);
  std::printf("  CPU time of this process: %.3f s (%.0f lines per CPU second)\n", captureCpu,
              kLines / captureCpu);
  std::printf("cat to /dev/null:       %.0f lines/s (%.3f s)\n", catRate, catSeconds);
  std::printf("ratio cat / capture:    %.1f\n", catRate / captureRate);
  return 0;
}
