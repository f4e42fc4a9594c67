// Downloads over loopback from the fake hub:
// - speed: DownloadFile with the SHA-256 check (the progress line of the download window,
//   fed with every progress call, and a cancel test) against `curl -s -o`, and against
//   `curl -s -o` followed by `sync` of the file (DownloadFile flushes the file to disk
//   before it takes its real name), same file;
// - memory: peak and sampled resident memory of this process during one large download;
// - resume: a transfer cut at half the file and resumed, bytes the server sent in all.
//
//   bench_download [MiB for speed, default 1024] [MiB for memory, default 4096]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/uProgressText.h"
#include "core/uSha256.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "remote/uDownloadFile.h"

namespace {

const std::string kETag = "\"bench-v1\"";

// A generated file of `size` bytes with an ETag, answering "Range: bytes=N-" with 206;
// the first answer is cut after `dropFirstAfter` bytes when that is >= 0.
void ServeRangedGenerated(TFakeHub& hub, const std::string& path, int64_t size,
                          int64_t dropFirstAfter = -1) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  hub.Serve(path, [size, dropFirstAfter, answered](const TRecordedRequest& request) {
    TFakeReply reply;
    reply.GeneratedSize = size;
    reply.ChunkSize = 256 * 1024;
    // Chunked, so the fake's HTTP library leaves the range to this handler.
    reply.Mode = TBodyMode::Chunked;
    reply.Headers = {{"ETag", kETag}};
    const auto range = request.Header("Range");
    if (range && range->rfind("bytes=", 0) == 0 && request.Header("If-Range") == kETag) {
      const int64_t from = std::stoll(range->substr(6));
      reply.Status = 206;
      reply.GeneratedFrom = from;
      reply.GeneratedSize = size - from;
      reply.Headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(size - 1) + "/" +
                                                      std::to_string(size));
    }
    if (answered->fetch_add(1) == 0) reply.DropAfter = dropFirstAfter;
    return reply;
  });
}

std::string GeneratedSha256(int64_t size) {
  const std::string block = GeneratedBody(502 * 2048);  // whole periods of the pattern
  TSha256 hash;
  int64_t done = 0;
  while (done < size) {
    const auto take = std::min<int64_t>(static_cast<int64_t>(block.size()), size - done);
    hash.Update(block.data(), static_cast<std::size_t>(take));
    done += take;
  }
  return hash.HexDigest();
}

// Starts the peak resident memory (VmHWM) again from the current figure.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

TDownloadOptions Verified(int64_t size, const std::string& sha) {
  TDownloadOptions options;
  options.ListedSize = size;
  options.Sha256 = sha;
  options.Pause = [](std::chrono::seconds, const TCancelTest&) {};
  return options;
}

double TimeOurs(const std::string& url, const std::string& path, int64_t size,
                const std::string& sha, std::vector<long>* rssSamples = nullptr) {
  // What the download window's progress line does with every call (ui/uDownloadProgress):
  // the sample goes into the speed estimate, and at most four lines a second are made.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  TTransferProgress line;
  TProgressThrottle throttle;
  std::string lastLine;
  int64_t lastShown = -1;
  int64_t calls = 0;
  int updates = 0;
  std::size_t mostKept = 0;
  int64_t nextSample = 0;
  TClock::time_point lastByte{};
  const TProgressProc progress = [&](int64_t received, int64_t total) {
    ++calls;
    if (received == size) lastByte = TClock::now();
    if (rssSamples && received >= nextSample) {
      rssSamples->push_back(StatusKiB("VmRSS"));
      nextSample += size / 8;
    }
    const std::lock_guard lock(mutex);
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now().time_since_epoch());
    line.Add(now, received, total);
    mostKept = std::max(mostKept, line.Kept());
    if (!throttle.Pass(now, total > 0 && received >= total)) return;
    lastLine = line.Text();
    lastShown = received;
    ++updates;
  };
  const auto start = TClock::now();
  const double cpuStart = CpuSeconds();
  DownloadFile(
      url, path, progress, [&cancelled] { return cancelled.load(); }, Verified(size, sha));
  const double seconds = Seconds(TClock::now() - start);
  const double cpu = CpuSeconds() - cpuStart;
  if (std::filesystem::file_size(path) != static_cast<uintmax_t>(size) || lastShown != size) {
    std::fprintf(stderr, "DownloadFile: wrong size\n");
    std::exit(1);
  }
  std::printf(
      "  DownloadFile%s %.3f s (last byte at %.3f s; %lld progress calls, %d lines, at most %zu "
      "samples kept; CPU %.2f s with the server's)\n",
      sha.empty() ? ", unverified:" : " + SHA-256:", seconds, Seconds(lastByte - start),
      static_cast<long long>(calls), updates, mostKept, cpu);
  if (lastLine.empty()) {
    std::fprintf(stderr, "DownloadFile: no progress line\n");
    std::exit(1);
  }
  return seconds;
}

// Runs `argv` to its end; false when it cannot start or fails.
bool RunToEnd(const std::vector<std::string>& argv) {
  auto child = TChildProcess::Spawn({argv, "", true});
  if (!child) {
    std::printf("  %s: cannot start (errno %d)\n", argv[0].c_str(), child.ErrorCode);
    return false;
  }
  child->WaitFor(std::chrono::hours(1));
  const auto exit = child->Exit();
  child.Child.reset();  // reaped, so its CPU time is counted
  return exit && !exit->Signaled && exit->Code == 0;
}

// `curl -s -o`, and with `flush` then `sync <file>`, which returns once the file is on disk.
double TimeCurl(const std::string& url, const std::string& path, int64_t size, bool flush) {
  const std::string curl = FindOnPath("curl");
  const std::string sync = FindOnPath("sync");
  if (curl.empty() || (flush && sync.empty())) {
    std::printf("  curl or sync: not on PATH\n");
    return 0;
  }
  const auto start = TClock::now();
  const double cpuStart = CpuSeconds() + CpuSeconds(RUSAGE_CHILDREN);
  if (!RunToEnd({curl, "-s", "-o", path, url}) || (flush && !RunToEnd({sync, path}))) return 0;
  const double seconds = Seconds(TClock::now() - start);
  const double cpu = CpuSeconds() + CpuSeconds(RUSAGE_CHILDREN) - cpuStart;
  if (std::filesystem::file_size(path) != static_cast<uintmax_t>(size)) {
    std::fprintf(stderr, "curl: wrong size\n");
    std::exit(1);
  }
  std::printf("  curl -s -o%s %.3f s (CPU %.2f s with the server's)\n",
              flush ? " + sync:     " : ":            ", seconds, cpu);
  return seconds;
}

struct TBest {
  double Ours = 1e9;
  double Unverified = 1e9;
  double Curl = 1e9;
  double CurlSync = 1e9;
};

// Rounds of every way of fetching the file at `url`, in alternating order, so neither
// side always meets a page cache full of the other's dirty pages; the best of each.
// `withSync`: curl followed by `sync` of its file too.
TBest CompareSpeeds(const std::string& url, const std::string& ours, const std::string& theirs,
                    int64_t size, const std::string& sha, int rounds, bool withSync) {
  TBest best;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 1)) {
        best.Ours = std::min(best.Ours, TimeOurs(url, ours, size, sha));
        std::filesystem::remove(ours);
        best.Unverified = std::min(best.Unverified, TimeOurs(url, ours, size, ""));
        std::filesystem::remove(ours);
      } else {
        if (const double c = TimeCurl(url, theirs, size, false); c > 0)
          best.Curl = std::min(best.Curl, c);
        std::filesystem::remove(theirs);
        if (!withSync) continue;
        if (const double c = TimeCurl(url, theirs, size, true); c > 0)
          best.CurlSync = std::min(best.CurlSync, c);
        std::filesystem::remove(theirs);
      }
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t bigMib = argc > 2 ? std::atoll(argv[2]) : 4096;
  const int64_t size = mib * 1024 * 1024;
  const int64_t bigSize = bigMib * 1024 * 1024;
  TFakeHub hub;
  hub.ServeGenerated("/model.gguf", size, 256 * 1024);
  const std::string url = hub.Url("/model.gguf");
  const std::string ours =
      PathJoin(TempFolder(), "tovimere-bench-download-" + std::to_string(getpid()) + ".gguf");
  const std::string theirs = ours + ".curl";
  const auto hashStart = TClock::now();
  const std::string sha = GeneratedSha256(size);
  const double hashSeconds = Seconds(TClock::now() - hashStart);

  std::printf("Download of %lld MiB over loopback, SHA-256 checked\n", static_cast<long long>(mib));
  std::printf("SHA-256 of the same bytes in memory, on one core: %.3f s (%.0f MiB/s)\n",
              hashSeconds, static_cast<double>(mib) / hashSeconds);
  const TBest best = CompareSpeeds(url, ours, theirs, size, sha, 3, true);
  std::printf(
      "best DownloadFile %.3f s (%.0f MiB/s), best curl %.3f s (%.0f MiB/s), "
      "throughput ratio %.2f\n",
      best.Ours, static_cast<double>(mib) / best.Ours, best.Curl,
      static_cast<double>(mib) / best.Curl, best.Curl / best.Ours);
  std::printf("best curl + sync %.3f s, throughput ratio %.2f\n", best.CurlSync,
              best.CurlSync / best.Ours);
  std::printf("best DownloadFile unverified %.3f s, ratio %.2f (with sync %.2f)\n", best.Unverified,
              best.Curl / best.Unverified, best.CurlSync / best.Unverified);

  // A connection slower than hashing (256 KiB pieces 1 ms apart, at most about 2 Gbit/s):
  // the check should then cost nothing.
  {
    const int64_t slowSize = size / 2;
    TFakeReply slow;
    slow.GeneratedSize = slowSize;
    slow.ChunkSize = 256 * 1024;
    slow.ChunkDelay = std::chrono::milliseconds(1);
    hub.Serve("/slow.gguf", slow);
    std::printf("Download of %lld MiB, 256 KiB pieces 1 ms apart\n",
                static_cast<long long>(mib / 2));
    const TBest paced = CompareSpeeds(hub.Url("/slow.gguf"), ours, theirs, slowSize,
                                      GeneratedSha256(slowSize), 2, false);
    std::printf(
        "best DownloadFile %.3f s, unverified %.3f s, best curl %.3f s, throughput ratio "
        "%.2f (unverified %.2f)\n",
        paced.Ours, paced.Unverified, paced.Curl, paced.Curl / paced.Ours,
        paced.Curl / paced.Unverified);
  }

  // Memory: the peak is started again here, so the figure is the download's own.
  {
    hub.ServeGenerated("/big.gguf", bigSize, 256 * 1024);
    const std::string bigSha = GeneratedSha256(bigSize);
    ResetPeakRss();
    const long before = StatusKiB("VmRSS");
    std::vector<long> samples;
    std::printf("Download of %lld MiB, resident memory\n", static_cast<long long>(bigMib));
    TimeOurs(hub.Url("/big.gguf"), ours, bigSize, bigSha, &samples);
    std::filesystem::remove(ours);
    std::printf("  resident before %ld KiB, peak during %ld KiB; every eighth:", before,
                StatusKiB("VmHWM"));
    for (long kib : samples) std::printf(" %ld", kib);
    std::printf(" KiB\n");
  }

  // Resume: the first answer stops at half the file, the retry asks for the rest.
  {
    ServeRangedGenerated(hub, "/cut.gguf", size, size / 2);
    const int64_t sentBefore = hub.BodyBytesSent();
    std::vector<std::string> log;
    TDownloadOptions options = Verified(size, sha);
    options.Log = [&log](const std::string& line) { log.push_back(line); };
    DownloadFile(hub.Url("/cut.gguf"), ours, {}, {}, options);
    std::filesystem::remove(ours);
    const int64_t sent = hub.BodyBytesSent() - sentBefore;
    std::printf(
        "Resume after a cut at 50%%: %zu requests, the server sent %lld bytes = %.3f x "
        "the file\n",
        hub.RequestCount("/cut.gguf"), static_cast<long long>(sent),
        static_cast<double>(sent) / static_cast<double>(size));
  }
  return 0;
}
