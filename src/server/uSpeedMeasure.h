#pragma once
// Speed measured instead of guessed: each installed engine's llama-bench run on one model
// in turn, the prompt and generation speeds it reports kept beside config.ini, and the
// backend those measurements recommend.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/uAsyncGuard.h"
#include "core/uBackend.h"
#include "platform/uWorkers.h"

// llama.cpp's benchmark program, beside llama-server in each engine folder.
inline constexpr const char* kLlamaBenchExe = "llama-bench";
// The measurements, one JSON line per run, beside config.ini.
inline constexpr const char* kSpeedFile = "speed.jsonl";

// An installed engine that has llama-bench.
struct TBenchEngine {
  TLlamaBackend Backend = TLlamaBackend::lbCpu;
  std::string Folder;
  std::string ExePath;
};

// The engines under `binRoot` with a llama-bench, in the order of the backend list.
std::vector<TBenchEngine> InstalledBenchEngines(const std::string& binRoot);

// The benchmark's arguments: a short run (128 prompt tokens, 32 generated, 2 repetitions)
// in JSON lines, with the GPU layers a start would use (none on the CPU; Auto leaves the
// option to the program).
std::vector<std::string> BenchArguments(const std::string& exePath, const std::string& modelPath,
                                        TLlamaBackend backend, int32_t gpuLayers);

// A speed in tokens per second: the mean of the repetitions and its deviation.
struct TSpeedFigure {
  double Mean = 0;
  double Deviation = 0;
};

// What llama-bench printed: one JSON object per test among other lines.
struct TBenchOutput {
  std::optional<TSpeedFigure> Prompt;      // the test with n_prompt > 0 and n_gen == 0
  std::optional<TSpeedFigure> Generation;  // the test with n_gen > 0 and n_prompt == 0
  std::string Backends;                    // its "backends" field ("Vulkan", "CPU")
  std::string GpuInfo;                     // its "gpu_info" field, the devices' names
  std::string BuildNumber;                 // its "build_number"
};
TBenchOutput ParseBenchOutput(const std::string& output);

// One engine's measurement.
struct TSpeedResult {
  TLlamaBackend Backend = TLlamaBackend::lbCpu;
  std::string EngineBuild;  // the installed release ("b7319"), else llama-bench's build
  std::string Devices;      // "Vulkan: NVIDIA GeForce RTX 3060"
  bool Ok = false;
  // Why a failed run failed: how it ended and its last lines.
  std::string Problem;
  TSpeedFigure Prompt;
  TSpeedFigure Generation;
};

// One press of "Misura velocità": every engine on one model.
struct TSpeedRun {
  std::string Date;  // UTC, "2026-12-13T20:15:00Z"
  std::string ModelFile;
  std::vector<TSpeedResult> Results;
};

std::string SpeedRunToJsonLine(const TSpeedRun& run);
// Nothing for a line that is no run of this form.
std::optional<TSpeedRun> SpeedRunFromJsonLine(const std::string& line);

// The runs in `file`, oldest first; lines that cannot be read are skipped (and kept in the
// file). Nothing when there is no file. Throws EAppError when it exists but cannot be read.
std::vector<TSpeedRun> LoadSpeedRuns(const std::string& file);
// Adds `run` at the end; the file is replaced whole (the lines before kept as they are),
// so a crash leaves the old file or the new one. Throws EAppError with the reason.
void AppendSpeedRun(const std::string& file, const TSpeedRun& run);

// Measures one engine. `cancelled` is asked several times a second: when it says yes the
// benchmark is killed and EAbort thrown. A run that fails is a result with its Problem.
TSpeedResult MeasureEngine(const TBenchEngine& engine, const std::string& modelPath,
                           int32_t gpuLayers, const std::function<bool()>& cancelled);

// The backend the measurements favour for this PC: of the newest run of `modelFile` (else
// the newest run of any model) with a measured installed backend, the one that generates
// fastest, and the text "Consigliato: Vulkan — misurato 42,1 token/s contro 9,3 su CPU".
struct TSpeedRecommendation {
  TLlamaBackend Backend = TLlamaBackend::lbCpu;
  std::string Text;
};
std::optional<TSpeedRecommendation> RecommendFromMeasurements(
    const std::vector<TSpeedRun>& runs, const std::vector<TLlamaBackend>& installed,
    const std::string& modelFile = {});

// What a measurement asks for.
struct TSpeedRequest {
  std::vector<TBenchEngine> Engines;
  std::string ModelPath;
  int32_t GpuLayers = 0;
  // Where the run is kept ("" keeps it nowhere).
  std::string SpeedFile;
};

// A measurement's end: the run (all its engines), and why it could not be kept, if so.
struct TSpeedOutcome {
  TSpeedRun Run;
  std::string StoreProblem;
};

// Runs the engines of a request in turn on a counted worker; everything it reports reaches
// the UI thread. Cancel kills the benchmark that runs and keeps nothing. Made, asked and
// destroyed on the UI thread; destruction cancels.
class TSpeedMeasure {
 public:
  struct TEvents {
    // Engine `index` (from 0) of `count` begins.
    std::function<void(std::size_t index, std::size_t count, TLlamaBackend backend)> Progress;
    // The end: outcome.Cancelled for a cancel (nothing kept), an error, or the run.
    std::function<void(const TWorkerOutcome& outcome, const TSpeedOutcome& result)> Done;
  };
  explicit TSpeedMeasure(TEvents events);
  TSpeedMeasure(const TSpeedMeasure&) = delete;
  TSpeedMeasure& operator=(const TSpeedMeasure&) = delete;
  ~TSpeedMeasure();

  // False (nothing started) while a measurement runs.
  bool Start(TSpeedRequest request);
  void Cancel();
  bool Busy() const { return FBusy; }

 private:
  TEvents FEvents;
  TAsyncGuardPtr FGuard;
  bool FBusy = false;
};
