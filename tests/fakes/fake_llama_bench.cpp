// fake_llama_bench: a stand-in for llama.cpp's llama-bench in tests.
//
// It takes the options Tovimere passes: -m FILE -p N -n N -r N -o jsonl [-ngl N]; any
// other option (or -o with another format) ends it with code 1, as the real one.
// On stderr it prints a loader line as a GPU backend would, then on stdout one JSON line
// per test in llama-bench's shape: the prompt test (n_prompt = -p, n_gen = 0) and the
// generation test (n_prompt = 0, n_gen = -n), with avg_ts, stddev_ts, samples_ts (-r of
// them), backends, gpu_info, n_gpu_layers, build_number, model_filename...
//
// Which backend it plays is the name of the folder it runs from (bin/<backend>/): "cpu"
// reports backends "CPU" and no GPU, "vulkan" "Vulkan", "cuda" "CUDA", each with a fake GPU.
//
// Controls (environment), each a list "<backend>=<value>,..." or a bare value for all:
//   FAKE_BENCH_SPEEDS   "<generation>/<prompt>" in tokens per second (default: 10/100
//                       times 1 + the -ngl value / 10); the deviations are 5% of them
//   FAKE_BENCH_MODE     ok (default); fail: a loader error on stderr ("error while loading
//                       shared libraries: libvulkan.so.1: ...") and exit 127; slow: prints
//                       its loader line and then waits until it is killed; empty: exits 0
//                       without a JSON line
//   FAKE_BENCH_LOG      a file where each run appends "<backend>:" and its arguments
//   FAKE_BENCH_PID_FILE a file where a run writes "<pid>" before anything else

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  std::exit(1);
}

// The value for `backend` in "<backend>=<value>,..." or a bare value; "" when none.
std::string Control(const char* name, const std::string& backend) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return {};
  const std::string text = raw;
  if (text.find('=') == std::string::npos) return text;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos && item.substr(0, eq) == backend) return item.substr(eq + 1);
    start = end + 1;
  }
  return {};
}

long Number(const std::string& text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') Fail(std::string("invalid value for ") + what);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string backend = self.parent_path().filename().string();

  if (const char* pidFile = std::getenv("FAKE_BENCH_PID_FILE"))
    std::ofstream(pidFile) << ::getpid() << "\n";
  if (const char* log = std::getenv("FAKE_BENCH_LOG")) {
    std::ofstream out(log, std::ios::app);
    out << backend << ":";
    for (int i = 1; i < argc; ++i) out << " " << argv[i];
    out << "\n";
  }

  std::string model;
  long prompt = 512, generated = 128, repetitions = 5, layers = 99;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Fail("missing value for " + a);
    const std::string v = argv[++i];
    if (a == "-m")
      model = v;
    else if (a == "-p")
      prompt = Number(v, "-p");
    else if (a == "-n")
      generated = Number(v, "-n");
    else if (a == "-r")
      repetitions = Number(v, "-r");
    else if (a == "-ngl")
      layers = Number(v, "-ngl");
    else if (a == "-o") {
      if (v != "jsonl") Fail("this fake prints only jsonl");
    } else
      Fail("invalid parameter for argument: " + a);
  }
  if (model.empty() || repetitions < 1) Fail("a model and at least one repetition are needed");

  const std::string mode = Control("FAKE_BENCH_MODE", backend);
  const bool gpu = backend != "cpu";
  const std::string backends = backend == "vulkan" ? "Vulkan" : backend == "cuda" ? "CUDA" : "CPU";
  if (mode == "fail") {
    std::fprintf(stderr,
                 "%s: error while loading shared libraries: libvulkan.so.1: cannot open shared "
                 "object file: No such file or directory\n",
                 argv[0]);
    return 127;
  }
  if (gpu)
    std::fprintf(stderr, "ggml_%s: Found 1 %s devices:\n", backend.c_str(), backends.c_str());
  std::fflush(stderr);
  if (mode == "slow")
    for (;;) ::pause();
  if (mode == "empty") return 0;

  double generation = 10 * (1 + layers / 10.0), promptSpeed = 100 * (1 + layers / 10.0);
  if (const std::string speeds = Control("FAKE_BENCH_SPEEDS", backend); !speeds.empty())
    if (std::sscanf(speeds.c_str(), "%lf/%lf", &generation, &promptSpeed) != 2)
      Fail("FAKE_BENCH_SPEEDS wants <generation>/<prompt>");

  for (const auto& [nPrompt, nGen, speed] :
       {std::tuple{prompt, 0L, promptSpeed}, std::tuple{0L, generated, generation}}) {
    const long tokens = nPrompt + nGen;
    std::vector<double> samples(static_cast<std::size_t>(repetitions), speed);
    const nlohmann::json test{
        {"build_commit", "fa4e5e7"},
        {"build_number", 4321},
        {"cpu_info", "Fake CPU"},
        {"gpu_info", gpu ? "Fake GPU 8 GB" : ""},
        {"backends", backends},
        {"model_filename", model},
        {"model_type", "llama 1B Q4_K - Medium"},
        {"model_size", 770000000},
        {"model_n_params", 1240000000},
        {"n_batch", 2048},
        {"n_ubatch", 512},
        {"n_threads", 8},
        {"n_gpu_layers", gpu ? layers : 0},
        {"n_prompt", nPrompt},
        {"n_gen", nGen},
        {"n_depth", 0},
        {"test_time", "2026-12-13T20:00:00Z"},
        {"avg_ns", static_cast<long>(tokens / speed * 1e9)},
        {"stddev_ns", static_cast<long>(tokens / speed * 5e7)},
        {"avg_ts", speed},
        {"stddev_ts", speed * 0.05},
        {"samples_ns", std::vector<long>(samples.size(), static_cast<long>(tokens / speed * 1e9))},
        {"samples_ts", samples}};
    std::printf("%s\n", test.dump().c_str());
  }
  return 0;
}
