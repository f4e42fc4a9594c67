// Download speed over loopback: DownloadFile (with a throttled progress callable and a
// cancel test, as the download window uses it) against `curl -s -o`.
//
//   bench_download [MiB]      (default 1024)

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "remote/uDownloadFile.h"

namespace {

double TimeOurs(const std::string& url, const std::string& path, int64_t size) {
  // What the window's throttled progress does: keep the latest figures, hand them on at
  // most every 100 ms.
  std::atomic<bool> cancelled{false};
  int64_t lastShown = -1;
  int updates = 0;
  auto lastTime = TClock::now() - std::chrono::seconds(1);
  const TProgressProc progress = [&](int64_t received, int64_t total) {
    const auto now = TClock::now();
    if (now - lastTime < std::chrono::milliseconds(100) && received != total) return;
    lastTime = now;
    lastShown = received;
    ++updates;
  };
  const auto start = TClock::now();
  DownloadFile(url, path, progress, [&cancelled] { return cancelled.load(); });
  const double seconds = Seconds(TClock::now() - start);
  if (std::filesystem::file_size(path) != static_cast<uintmax_t>(size) || lastShown != size) {
    std::fprintf(stderr, "DownloadFile: wrong size\n");
    std::exit(1);
  }
  std::printf("  DownloadFile: %.3f s (%d progress updates)\n", seconds, updates);
  return seconds;
}

double TimeCurl(const std::string& url, const std::string& path, int64_t size) {
  const std::string curl = FindOnPath("curl");
  if (curl.empty()) {
    std::printf("  curl: not on PATH\n");
    return 0;
  }
  const auto start = TClock::now();
  auto child = TChildProcess::Spawn({{curl, "-s", "-o", path, url}, "", true});
  if (!child) {
    std::printf("  curl: cannot start (errno %d)\n", child.ErrorCode);
    return 0;
  }
  child->WaitFor(std::chrono::hours(1));
  const double seconds = Seconds(TClock::now() - start);
  if (std::filesystem::file_size(path) != static_cast<uintmax_t>(size)) {
    std::fprintf(stderr, "curl: wrong size\n");
    std::exit(1);
  }
  std::printf("  curl -s -o:   %.3f s\n", seconds);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib * 1024 * 1024;
  TFakeHub hub;
  hub.ServeGenerated("/model.gguf", size, 256 * 1024);
  const std::string url = hub.Url("/model.gguf");
  const std::string ours =
      PathJoin(TempFolder(), "tovimere-bench-download-" + std::to_string(getpid()) + ".gguf");
  const std::string theirs = ours + ".curl";

  std::printf("Download of %lld MiB over loopback\n", static_cast<long long>(mib));
  const long rssBefore = PeakRssKiB(RUSAGE_SELF);
  double best = 1e9, bestCurl = 1e9;
  // Alternating order, so neither side always meets a page cache full of the other's
  // dirty pages.
  for (int round = 1; round <= 3; ++round) {
    std::printf("round %d\n", round);
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 1)) {
        best = std::min(best, TimeOurs(url, ours, size));
        std::filesystem::remove(ours);
      } else {
        const double c = TimeCurl(url, theirs, size);
        if (c > 0) bestCurl = std::min(bestCurl, c);
        std::filesystem::remove(theirs);
      }
    }
  }
  std::printf("best DownloadFile %.3f s (%.0f MiB/s), best curl %.3f s (%.0f MiB/s), ratio %.2f\n",
              best, static_cast<double>(mib) / best, bestCurl, static_cast<double>(mib) / bestCurl,
              best / bestCurl);
  std::printf(
      "peak resident memory: this process %ld KiB (%ld KiB before the downloads, "
      "the fake server included), curl %ld KiB\n",
      PeakRssKiB(RUSAGE_SELF), rssBefore, PeakRssKiB(RUSAGE_CHILDREN));
  return 0;
}
