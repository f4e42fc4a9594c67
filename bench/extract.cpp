// Archive extraction speed: ExtractZip against `bsdtar -xf` on a llama.cpp-shaped
// archive of about 300 MB (zip and tar.gz), built once and kept in the temporary folder.
// Also the engine installation's way of leaving out the top folder (one pass into the
// staging folder, then the top folder's content lifted by renames) against
// `bsdtar -xf --strip-components 1`.
//
//   bench_extract [MB]      (default 300)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "fakes/lib/ArchiveBuilder.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "remote/uArchive.h"
#include "remote/uEngineStore.h"

namespace fs = std::filesystem;

namespace {

// Bytes that compress about as well as machine code: stretches of noise between runs
// of repeated patterns. Deterministic in the offset, so a file can be made in pieces.
void MachineLikeBytes(uint32_t seed, int64_t offset, std::string& buffer) {
  // Each byte depends only on the seed and its absolute position (offset + i). A file made in
  // pieces of any size therefore has the same bytes as one made all at once.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const auto at = static_cast<uint64_t>(offset) + i;
    // Bytes come in 512-byte blocks. The mixed block number decides the kind of the whole block:
    // blocks where x % 3 == 0 are noise, and the rest repeat the fixed pattern.
    const uint64_t block = at / 512;
    uint64_t x = (block * 0x9E3779B97F4A7C15ULL) ^ seed;
    x ^= x >> 31;
    if (x % 3 == 0) {
      uint64_t y = (at * 0xBF58476D1CE4E5B9ULL) ^ seed;
      y ^= y >> 29;
      y *= 0x94D049BB133111EBULL;
      // Inside a noise block, each byte is mixed from its own position and takes the top 8 bits of
      // the product.
      buffer[i] = static_cast<char>(y >> 56);
    } else {
      // Pattern blocks index a 12-byte sequence by absolute offset, so a run continues unbroken
      // across buffer boundaries.
      buffer[i] = static_cast<char>("\x48\x89\xe5\x41\x57\x41\x56\x53\x00\x00\x0f\x1f"[at % 12]);
    }
  }
}

// One top folder, executables, versioned shared libraries with their links, and a few
// very large backend libraries, as in llama.cpp's Linux builds.
std::vector<TArchiveItem> EngineLayout(int64_t totalBytes) {
  const std::string top = "llama-b9999/";
  std::vector<TArchiveItem> items{TArchiveItem::Folder(top)};
  struct TFile {
    std::string Name;
    double Share;
    int Mode;
  };
  // Shares are fractions of totalBytes and sum to 0.92 here. With the default 300 MiB (314,572,800
  // bytes), libggml-cuda.so gets 0.55 of it, 173,015,040 bytes.
  std::vector<TFile> files{
      {"libggml-cuda.so", 0.55, 0755},        {"libggml-vulkan.so", 0.12, 0755},
      {"libllama.so.0.0.9999", 0.08, 0755},   {"libggml-base.so.0.9.4", 0.03, 0755},
      {"libggml-cpu-haswell.so", 0.03, 0755}, {"libggml-cpu-skylakex.so", 0.03, 0755},
      {"libggml-cpu-icelake.so", 0.03, 0755}, {"libggml-cpu-sandybridge.so", 0.03, 0755},
      {"libmtmd.so.0.0.9999", 0.02, 0755}};
  const char* tools[] = {"llama-server",   "llama-cli",        "llama-bench",
                         "llama-quantize", "llama-perplexity", "llama-embedding",
                         "llama-tokenize", "llama-gguf-split", "llama-imatrix",
                         "llama-run",      "llama-mtmd-cli",   "llama-batched-bench"};
  // The 12 tools split 0.05 evenly, bringing the shares to 0.97. At 300 MiB each tool is 1,310,720
  // bytes.
  for (const char* tool : tools) files.push_back({tool, 0.05 / std::size(tools), 0755});
  files.push_back({"LICENSE", 0.0, 0644});
  uint32_t seed = 1;
  for (const auto& file : files) {
    TArchiveItem item;
    item.Path = top + file.Name;
    item.Mode = file.Mode;
    // A zero share, used only by LICENSE, gives a fixed 1100 bytes instead.
    item.GeneratedSize =
        file.Share > 0 ? static_cast<int64_t>(file.Share * static_cast<double>(totalBytes)) : 1100;
    // Seeds run 1, 2, ... in list order, so files differ yet come out the same on every build. The
    // seed is captured by value because the generator runs later, while WriteArchive writes the
    // file.
    const uint32_t fileSeed = seed++;
    item.Generate = [fileSeed](int64_t offset, std::string& buffer) {
      MachineLikeBytes(fileSeed, offset, buffer);
    };
    items.push_back(std::move(item));
  }
  // Each pair forms a chain name -> name.0 -> full version, with targets relative to the top
  // folder.
  items.push_back(TArchiveItem::Symlink(top + "libllama.so.0", "libllama.so.0.0.9999"));
  items.push_back(TArchiveItem::Symlink(top + "libllama.so", "libllama.so.0"));
  items.push_back(TArchiveItem::Symlink(top + "libggml-base.so.0", "libggml-base.so.0.9.4"));
  items.push_back(TArchiveItem::Symlink(top + "libggml-base.so", "libggml-base.so.0"));
  items.push_back(TArchiveItem::Symlink(top + "libmtmd.so.0", "libmtmd.so.0.0.9999"));
  items.push_back(TArchiveItem::Symlink(top + "libmtmd.so", "libmtmd.so.0"));
  return items;
}

// The cached archive, built on first use.
std::string CachedArchive(const std::string& folder, TArchiveFormat format, int64_t totalBytes) {
  // The size in MiB (totalBytes >> 20) is part of the name, so 300 gives "...-300MiB.zip". A
  // different size argument builds and caches a separate archive.
  const std::string name = "llama-b9999-bin-ubuntu-x64-" + std::to_string(totalBytes >> 20) +
                           (format == TArchiveFormat::Zip ? "MiB.zip" : "MiB.tar.gz");
  const std::string path = PathJoin(folder, name);
  // An existing file at this name is reused as it is. The build writes to a .tmp file and renames
  // it only after WriteArchive returns, so an interrupted build leaves nothing under the final
  // name.
  if (FileExists(path)) return path;
  std::printf("building %s (once)...\n", path.c_str());
  std::fflush(stdout);
  const std::string partial = path + ".tmp";
  WriteArchive(partial, format, EngineLayout(totalBytes));
  fs::rename(partial, path);
  return path;
}

// The destination is emptied before the clock starts, so each run times only the extraction, into
// a fresh folder.
double TimeOurs(const std::string& archive, const std::string& dest, bool strip) {
  fs::remove_all(dest);
  const auto start = TClock::now();
  ExtractZip(archive, dest, TExtractOptions{strip});
  return Seconds(TClock::now() - start);
}

// As an engine installation unpacks: the archive as it is, then the lift.
double TimeStaged(const std::string& archive, const std::string& dest) {
  fs::remove_all(dest);
  const auto start = TClock::now();
  ExtractZip(archive, dest);
  // The lift happens inside the timed span, so the figure covers both passes an installation
  // makes.
  LiftSingleTopFolder(dest);
  return Seconds(TClock::now() - start);
}

// Returns 0 when bsdtar is not on PATH or cannot be spawned. The time includes starting the child
// as well as waiting for it.
double TimeBsdtar(const std::string& archive, const std::string& dest, bool strip = false) {
  const std::string bsdtar = FindOnPath("bsdtar");
  if (bsdtar.empty()) return 0;
  fs::remove_all(dest);
  fs::create_directories(dest);
  std::vector<std::string> argv{bsdtar, "-xf", archive, "-C", dest};
  // Dropping one leading component removes the llama-b9999/ folder, the same result TimeOurs gives
  // with strip set.
  if (strip) argv.insert(argv.end(), {"--strip-components", "1"});
  const auto start = TClock::now();
  auto child = TChildProcess::Spawn({argv, "", true});
  if (!child) return 0;
  child->WaitFor(std::chrono::hours(1));
  return Seconds(TClock::now() - start);
}

uintmax_t TreeBytes(const std::string& folder) {
  uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 300;
  const int64_t total = megabytes * 1024 * 1024;
  // The cache folder outlives the run. The work folder is named by process id and is removed after
  // each format.
  const std::string cache = PathJoin(TempFolder(), "tovimere-bench");
  fs::create_directories(cache);
  const std::string work = PathJoin(cache, "out-" + std::to_string(getpid()));
  if (FindOnPath("bsdtar").empty()) std::printf("bsdtar not on PATH: no comparison\n");

  for (const auto format : {TArchiveFormat::Zip, TArchiveFormat::TarGz}) {
    const std::string archive = CachedArchive(cache, format, total);
    std::printf("%s (%.0f MiB on disk)\n", fs::path(archive).filename().c_str(),
                static_cast<double>(fs::file_size(archive)) / 1048576.0);
    double ours = 1e9, stripped = 1e9, theirs = 1e9, staged = 1e9, theirsStripped = 1e9;
    // Each method keeps its best of three rounds, and the five run in the same order every round.
    for (int round = 0; round < 3; ++round) {
      theirs = std::min(theirs, TimeBsdtar(archive, work + "/bsdtar"));
      ours = std::min(ours, TimeOurs(archive, work + "/ours", false));
      stripped = std::min(stripped, TimeOurs(archive, work + "/stripped", true));
      theirsStripped = std::min(theirsStripped, TimeBsdtar(archive, work + "/bsdtar-strip", true));
      staged = std::min(staged, TimeStaged(archive, work + "/staged"));
    }
    // The tree sizes are only a consistency check: a mismatch is printed and does not end the
    // program.
    if (TreeBytes(work + "/staged") != TreeBytes(work + "/stripped"))
      std::printf("  (staged tree differs in size from the stripped one)\n");
    const uintmax_t a = TreeBytes(work + "/ours");
    const uintmax_t b = TreeBytes(work + "/stripped");
    if (a != b) std::printf("  (stripped tree differs in size: %ju vs %ju)\n", a, b);
    std::printf("  ExtractZip:                 %.3f s (%.0f MiB unpacked)\n", ours,
                static_cast<double>(a) / 1048576.0);
    std::printf("  ExtractZip, top stripped:   %.3f s\n", stripped);
    std::printf("  bsdtar -xf:                 %.3f s\n", theirs);
    std::printf("  ratio ExtractZip/bsdtar %.2f, stripped/bsdtar %.2f\n", ours / theirs,
                stripped / theirs);
    std::printf("  staged + lift:              %.3f s\n", staged);
    std::printf("  bsdtar --strip-components 1: %.3f s\n", theirsStripped);
    std::printf("  ratio staged/bsdtar-strip %.2f\n", staged / theirsStripped);
    fs::remove_all(work);
  }
  // The RUSAGE_CHILDREN figure is the largest peak among the children already waited for, which
  // here are the bsdtar runs of both formats.
  std::printf("peak resident memory: this process %ld KiB, bsdtar %ld KiB\n",
              PeakRssKiB(RUSAGE_SELF), PeakRssKiB(RUSAGE_CHILDREN));
  return 0;
}
