// Times ScanModels on a large tree (100,000 files in 5,000 folders, 500 of them models)
// against find(1) doing the same walk, warm cache for both.
//
// The tree is built once and kept under the temporary folder; delete it to rebuild.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "discovery/uModelScanner.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 100;
constexpr int kSubFoldersEach = 49;  // 100 + 100 * 49 = 5,000 folders
constexpr int kFilesPerFolder = 20;  // 100,000 files
constexpr int kModelEvery = 10;      // one model in every tenth folder: 500 models

bool CreateFile(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = size == 0 || ::ftruncate(fd, size) == 0;  // sparse: sizes cost no disk
  ::close(fd);
  return ok;
}

bool FillFolder(const std::string& folder, int folderIndex) {
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  for (int i = 0; i < kFilesPerFolder; ++i) {
    std::string name;
    off_t size = 0;
    if (i == 0 && folderIndex % kModelEvery == 0) {
      name = "model-" + std::to_string(folderIndex) + (folderIndex % 20 == 0 ? ".GGUF" : ".gguf");
      size = static_cast<off_t>(folderIndex % 4096) * 1048576 + 17;
    } else {
      name = "file-" + std::to_string(i) + (i % 3 == 0 ? ".gguf.part" : ".bin");
    }
    if (!CreateFile(PathJoin(folder, name), size)) return false;
  }
  return true;
}

bool BuildTree(const std::string& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  if (::mkdir(root.c_str(), 0755) != 0) return false;
  int folderIndex = 0;
  for (int t = 0; t < kTopFolders; ++t) {
    std::string top = PathJoin(root, "t" + std::to_string(t));
    if (!FillFolder(top, folderIndex++)) return false;
    for (int s = 0; s < kSubFoldersEach; ++s)
      if (!FillFolder(PathJoin(top, "s" + std::to_string(s)), folderIndex++)) return false;
  }
  return true;
}

// Runs find(1) without a shell and returns the number of lines it printed, -1 on failure.
long RunFind(const std::string& root) {
  TSpawnRequest request;
  request.Argv = {"find", root, "-iname", "*.gguf", "-type", "f", "-printf", "%s\n"};
  auto child = TChildProcess::Spawn(request);
  if (!child) return -1;
  long lines = 0;
  char buffer[65536];
  for (;;) {
    const TOutputPipe::TRead got = child->Output().Read(buffer, sizeof buffer);
    if (got.Status != TOutputPipe::TStatus::Data) break;
    lines += std::count(buffer, buffer + got.Count, '\n');
  }
  child->WaitFor(std::chrono::seconds(60));
  return lines;
}

// Best of `runs` timings, in milliseconds.
double BestOf(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string root = TempFolder() + "tovimere-bench-scan";
  const std::string marker = root + ".complete";
  if (!FileExists(marker)) {
    std::printf("building the tree in %s ...\n", root.c_str());
    std::fflush(stdout);
    auto start = Clock::now();
    if (!BuildTree(root) || !CreateFile(marker, 0)) {
      std::fprintf(stderr, "cannot build the tree in %s\n", root.c_str());
      return 1;
    }
    std::printf("built in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("tree: %s (%d folders, %d files, %d models)\n", root.c_str(),
              kTopFolders * (1 + kSubFoldersEach),
              kTopFolders * (1 + kSubFoldersEach) * kFilesPerFolder,
              kTopFolders * (1 + kSubFoldersEach) / kModelEvery);

  // Warm the cache once for both, then take the best of several runs.
  std::size_t models = ScanModels(root).size();
  long found = RunFind(root);
  if (found < 0) {
    std::fprintf(stderr, "cannot run find\n");
    return 1;
  }
  const int runs = 5;
  double scanMs = BestOf(runs, [&] { models = ScanModels(root).size(); });
  double findMs = BestOf(runs, [&] { found = RunFind(root); });

  std::printf("ScanModels: %8.1f ms  (%zu models)\n", scanMs, models);
  std::printf("find:       %8.1f ms  (%ld files)\n", findMs, found);
  std::printf("ratio ScanModels/find: %.2f\n", scanMs / findMs);
  return models == static_cast<std::size_t>(found) ? 0 : 2;
}
