// Times the local model library on a folder of 500 models whose headers look like real
// ones (a Qwen-sized vocabulary: ~152,000 token strings, their types and ~151,000 merges,
// some 5 MB of key/value section per file), plus a projector for every twentieth model.
//
// Cold: a fresh header cache, every header read (the files are in the page cache, as
// after any recent use). Warm: the same cache again, as a rescan with nothing changed.
// The folder is built once under the temporary folder; delete it to rebuild.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "discovery/uModelLibrary.h"
#include "platform/uPaths.h"
#include "support/GgufWriter.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kModels = 500;
constexpr int kProjectorEvery = 20;
constexpr int kTokens = 151936;
constexpr int kMerges = 151387;
// Replaced in each file's bytes by a name of the same length.
const std::string kNamePlaceholder = "Modello-000";

std::string Token(int i) {
  // Byte-pair tokens: mostly short pieces of words, a few long ones.
  static const char* const kPieces[] = {"Ġthe", "ing", "Ġa", "tion", "er", "Ġcon", "ĠĠĠĠ", "ment"};
  std::string token = kPieces[i % 8];
  if (i % 7 == 0) token += std::to_string(i);
  if (i % 101 == 0) token += "_________________";
  return token;
}

std::string ModelTemplate() {
  std::vector<std::string> tokens;
  tokens.reserve(kTokens);
  for (int i = 0; i < kTokens; ++i) tokens.push_back(Token(i));
  std::vector<int64_t> types(kTokens, 1);
  std::vector<std::string> merges;
  merges.reserve(kMerges);
  for (int i = 0; i < kMerges; ++i) merges.push_back(Token(i) + " " + Token(i * 31 + 7));

  return TGgufWriter()
      .Text("general.architecture", "qwen2")
      .Text("general.type", "model")
      .Text("general.name", kNamePlaceholder)
      .Text("general.finetune", "Instruct")
      .Text("general.basename", "Qwen2.5")
      .Text("general.size_label", "7B")
      .Text("general.license", "apache-2.0")
      .TextArray("general.tags", {"chat", "text-generation"})
      .TextArray("general.languages", {"en", "it", "zh"})
      .U32("qwen2.block_count", 28)
      .U32("qwen2.context_length", 32768)
      .U32("qwen2.embedding_length", 3584)
      .U32("qwen2.feed_forward_length", 18944)
      .U32("qwen2.attention.head_count", 28)
      .U32("qwen2.attention.head_count_kv", 4)
      .F32("qwen2.rope.freq_base", 1000000.0f)
      .F32("qwen2.attention.layer_norm_rms_epsilon", 1e-6f)
      .U32("general.file_type", 15)
      .Text("tokenizer.ggml.model", "gpt2")
      .Text("tokenizer.ggml.pre", "qwen2")
      .TextArray("tokenizer.ggml.tokens", tokens)
      .IntegerArray("tokenizer.ggml.token_type", TGgufWriter::Int32, types)
      .TextArray("tokenizer.ggml.merges", merges)
      .U32("tokenizer.ggml.eos_token_id", 151645)
      .U32("tokenizer.ggml.padding_token_id", 151643)
      .U32("tokenizer.ggml.bos_token_id", 151643)
      .Boolean("tokenizer.ggml.add_bos_token", false)
      .Text("tokenizer.chat_template", std::string(6000, 'x'))
      .U32("general.quantization_version", 2)
      .Bytes();
}

std::string ProjectorBytes(const std::string& name) {
  return TGgufWriter()
      .Text("general.architecture", "clip")
      .Text("general.type", "mmproj")
      .Text("general.name", name)
      .U32("general.file_type", 1)
      .U32("clip.vision.embedding_length", 1280)
      .Bytes();
}

std::string LoadAverage() {
  const std::string text = ReadFile("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

std::string Numbered(int i) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", i);
  return digits;
}

bool BuildFolder(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return false;
  const std::string model = ModelTemplate();
  const std::size_t nameAt = model.find(kNamePlaceholder);
  std::printf("key/value section: %.1f MB per model\n", static_cast<double>(model.size()) / 1e6);
  for (int i = 0; i < kModels; ++i) {
    const std::string name = "Modello-" + Numbered(i);
    std::string bytes = model;
    bytes.replace(nameAt, kNamePlaceholder.size(), name);
    const std::string path = PathJoin(folder, "modello-" + Numbered(i) + "-7B-Q4_K_M.gguf");
    WriteFile(path, bytes);
    fs::resize_file(path, 4LL * 1024 * 1024 * 1024 + i, ec);  // a model's size, as a hole
    if (ec) return false;
    if (i % kProjectorEvery == 0)
      WriteFile(PathJoin(folder, "mmproj-modello-" + Numbered(i) + "-f16.gguf"),
                ProjectorBytes(name));
  }
  return true;
}

struct TTiming {
  double WallMs = 1e300;
  double CpuMs = 1e300;  // all threads of the process
};

double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Best wall and CPU time of `runs` runs; `prepare` runs before each, untimed.
TTiming BestOf(int runs, const std::function<void()>& prepare, const std::function<void()>& work) {
  TTiming best;
  for (int run = 0; run < runs; ++run) {
    prepare();
    const double cpu = ProcessCpuMs();
    const auto start = TClock::now();
    work();
    best.WallMs = std::min(best.WallMs, Seconds(TClock::now() - start) * 1000.0);
    best.CpuMs = std::min(best.CpuMs, ProcessCpuMs() - cpu);
  }
  return best;
}

void Print(const char* what, const TTiming& timing) {
  std::printf("%-28s %8.1f ms wall %8.1f ms CPU\n", what, timing.WallMs, timing.CpuMs);
}

}  // namespace

int main() {
  const std::string folder = TempFolder() + "tovimere-bench-library";
  const std::string marker = folder + ".complete";
  if (!FileExists(marker)) {
    std::printf("building %d models in %s ...\n", kModels, folder.c_str());
    std::fflush(stdout);
    const auto start = TClock::now();
    if (!BuildFolder(folder)) {
      std::fprintf(stderr, "cannot build the folder %s\n", folder.c_str());
      return 1;
    }
    WriteFile(marker, "");
    std::printf("built in %.1f s\n", Seconds(TClock::now() - start));
  }

  // Bring the files into the page cache, then take the best of a few runs of each.
  std::size_t entries = 0;
  {
    THeaderCache cache;
    entries = LoadModelLibrary(folder, cache, 1).Entries.size();
  }
  std::unique_ptr<THeaderCache> cache;
  const auto freshCache = [&] { cache = std::make_unique<THeaderCache>(); };
  const auto load = [&](int readers) {
    return [&, readers] { entries = LoadModelLibrary(folder, *cache, readers).Entries.size(); };
  };
  const TTiming quick =
      BestOf(3, freshCache, [&] { entries = QuickModelLibrary(folder, *cache).Entries.size(); });
  const TTiming coldOne = BestOf(3, freshCache, load(1));
  const TTiming coldFour = BestOf(3, freshCache, load(4));
  const TTiming warm = BestOf(
      5, [] {}, load(4));

  std::printf("models listed: %zu (load average %s)\n", entries, LoadAverage().c_str());
  Print("quick list, empty cache:", quick);
  Print("cold, 1 reader thread:", coldOne);
  Print("cold, 4 reader threads:", coldFour);
  Print("warm (rescan, cached):", warm);
  return entries == static_cast<std::size_t>(kModels) ? 0 : 2;
}
