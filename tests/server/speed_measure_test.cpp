// Speed measured with llama-bench: its output read, the runs kept beside the settings,
// each engine measured through the fake llama-bench (a good run, a missing runtime, a run
// without figures, a cancel), the measurement of all engines in turn, and the backend the
// figures recommend.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/uNumberFormat.h"
#include "platform/uErrors.h"
#include "platform/uUiQueue.h"
#include "platform/uWorkers.h"
#include "remote/uEngineRecord.h"
#include "server/uSpeedMeasure.h"
#include "support/TestSupport.h"

namespace {

// A bin folder with the fake llama-bench in each backend's folder named.
std::string FakeBin(const TTempDir& dir, const std::vector<std::string>& backends) {
  for (const std::string& backend : backends) {
    std::filesystem::create_directories(dir / ("bin/" + backend));
    std::filesystem::copy_file(TOVIMERE_FAKE_LLAMA_BENCH,
                               dir / ("bin/" + backend + "/llama-bench"));
  }
  return dir / "bin";
}

TSpeedResult Result(TLlamaBackend backend, double generation, bool ok = true) {
  TSpeedResult r;
  r.Backend = backend;
  r.Ok = ok;
  r.Generation = {generation, generation / 20};
  r.Prompt = {generation * 10, generation / 2};
  if (!ok) r.Problem = "llama-bench terminato con codice 127";
  return r;
}

}  // namespace

TEST(BenchOutput, PromptAndGenerationAmongOtherLines) {
  const std::string output =
      "ggml_vulkan: Found 1 Vulkan devices:\n"
      "{\"backends\":\"Vulkan\",\"gpu_info\":\"NVIDIA GeForce RTX 3060\",\"build_number\":7319,"
      "\"n_prompt\":128,\"n_gen\":0,\"avg_ts\":901.5,\"stddev_ts\":12.25}\r\n"
      "{not json at all\n"
      "{\"n_prompt\":128,\"n_gen\":32,\"avg_ts\":1.0,\"stddev_ts\":0.1}\n"
      "{\"backends\":\"Vulkan\",\"gpu_info\":\"NVIDIA GeForce RTX 3060\",\"build_number\":7319,"
      "\"n_prompt\":0,\"n_gen\":32,\"avg_ts\":42.125,\"stddev_ts\":0.5}\n"
      "llama_perf: done\n";
  const TBenchOutput parsed = ParseBenchOutput(output);
  ASSERT_TRUE(parsed.Prompt);
  ASSERT_TRUE(parsed.Generation);
  EXPECT_EQ(parsed.Prompt->Mean, 901.5);
  EXPECT_EQ(parsed.Prompt->Deviation, 12.25);
  EXPECT_EQ(parsed.Generation->Mean, 42.125);
  EXPECT_EQ(parsed.Generation->Deviation, 0.5);
  EXPECT_EQ(parsed.Backends, "Vulkan");
  EXPECT_EQ(parsed.GpuInfo, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(parsed.BuildNumber, "7319");

  for (const char* partial :
       {"", "error: failed to load model\n", "{\"n_prompt\":128,\"n_gen\":0,\"avg_ts\":5}\n"}) {
    const TBenchOutput none = ParseBenchOutput(partial);
    EXPECT_FALSE(none.Generation) << partial;
  }
}

TEST(BenchOutput, ArgumentsOfAShortRunWithTheLayersAStartWouldUse) {
  const std::vector<std::string> head{
      "/b/llama-bench", "-m", "/m.gguf", "-p", "128", "-n", "32", "-r", "2", "-o", "jsonl"};
  struct TCase {
    TLlamaBackend Backend;
    int32_t Layers;
    std::vector<std::string> Tail;
  };
  for (const TCase& c : std::vector<TCase>{{TLlamaBackend::lbCpu, 99, {"-ngl", "0"}},
                                           {TLlamaBackend::lbCpu, -1, {"-ngl", "0"}},
                                           {TLlamaBackend::lbVulkan, 20, {"-ngl", "20"}},
                                           {TLlamaBackend::lbVulkan, 0, {"-ngl", "0"}},
                                           {TLlamaBackend::lbCuda, -1, {}}}) {
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.Tail.begin(), c.Tail.end());
    EXPECT_EQ(BenchArguments("/b/llama-bench", "/m.gguf", c.Backend, c.Layers), expected)
        << BackendToStr(c.Backend) << " " << c.Layers;
  }
}

TEST(SpeedFile, RunsKeptAsJsonLinesDamagedLinesSkippedAndKept) {
  TTempDir dir;
  const std::string file = dir / "speed.jsonl";
  EXPECT_TRUE(LoadSpeedRuns(file).empty());

  TSpeedRun first{"2026-12-13T20:00:00Z", "/models/a è.gguf", {}};
  TSpeedResult vulkan = Result(TLlamaBackend::lbVulkan, 42.1);
  vulkan.EngineBuild = "b7319";
  vulkan.Devices = "Vulkan: NVIDIA GeForce RTX 3060";
  first.Results = {vulkan, Result(TLlamaBackend::lbCuda, 0, false)};
  AppendSpeedRun(file, first);
  WriteFile(file, ReadFile(file) + "{\"broken\n");  // a line cut short by hand
  TSpeedRun second{"2026-12-13T21:00:00Z", "/models/b.gguf", {Result(TLlamaBackend::lbCpu, 9.3)}};
  AppendSpeedRun(file, second);

  const std::vector<TSpeedRun> runs = LoadSpeedRuns(file);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Date, first.Date);
  EXPECT_EQ(runs[0].ModelFile, first.ModelFile);
  ASSERT_EQ(runs[0].Results.size(), 2u);
  const TSpeedResult& read = runs[0].Results[0];
  EXPECT_EQ(read.Backend, TLlamaBackend::lbVulkan);
  EXPECT_EQ(read.EngineBuild, "b7319");
  EXPECT_EQ(read.Devices, vulkan.Devices);
  EXPECT_TRUE(read.Ok);
  EXPECT_EQ(read.Generation.Mean, 42.1);
  EXPECT_EQ(read.Generation.Deviation, vulkan.Generation.Deviation);
  EXPECT_EQ(read.Prompt.Mean, vulkan.Prompt.Mean);
  EXPECT_FALSE(runs[0].Results[1].Ok);
  EXPECT_EQ(runs[0].Results[1].Problem, "llama-bench terminato con codice 127");
  EXPECT_EQ(runs[1].Results[0].Backend, TLlamaBackend::lbCpu);
  // The damaged line is still there, between the two runs.
  EXPECT_NE(ReadFile(file).find("\n{\"broken\n{"), std::string::npos);
}

TEST(SpeedFile, ASaveThatCannotBeWrittenSaysWhere) {
  TTempDir dir;
  const std::string file = dir / "missing-folder/speed.jsonl";
  const std::string error = ErrorOf([&] { AppendSpeedRun(file, TSpeedRun{}); });
  EXPECT_EQ(error.rfind("Impossibile salvare le misure di velocità in " + file + ": ", 0), 0u)
      << error;
}

TEST(MeasureEngine, EachWayABenchmarkEnds) {
  TTempDir dir;
  const std::string bin = FakeBin(dir, {"cpu", "vulkan"});
  WriteEngineRecord(bin + "/vulkan", {"b7319", "a.zip", std::string(64, 'a'), "version: 7319", ""});
  const std::string model = dir / "m.gguf";
  WriteFile(model, "GGUF");
  const std::vector<TBenchEngine> engines = InstalledBenchEngines(bin);
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_EQ(engines[0].Backend, TLlamaBackend::lbCpu);
  EXPECT_EQ(engines[1].Backend, TLlamaBackend::lbVulkan);
  const auto never = [] { return false; };

  {
    TEnvScope env({{"FAKE_BENCH_SPEEDS", "cpu=9.3/80,vulkan=42.1/900"}, {"FAKE_BENCH_MODE", {}}});
    const TSpeedResult cpu = MeasureEngine(engines[0], model, 33, never);
    ASSERT_TRUE(cpu.Ok) << cpu.Problem;
    EXPECT_EQ(cpu.Generation.Mean, 9.3);
    EXPECT_DOUBLE_EQ(cpu.Generation.Deviation, 9.3 * 0.05);
    EXPECT_EQ(cpu.Prompt.Mean, 80);
    EXPECT_EQ(cpu.Devices, "CPU");
    EXPECT_EQ(cpu.EngineBuild, "b4321");  // no record: the benchmark's own build
    const TSpeedResult vulkan = MeasureEngine(engines[1], model, 33, never);
    ASSERT_TRUE(vulkan.Ok) << vulkan.Problem;
    EXPECT_EQ(vulkan.Generation.Mean, 42.1);
    EXPECT_EQ(vulkan.Devices, "Vulkan: Fake GPU 8 GB");
    EXPECT_EQ(vulkan.EngineBuild, "b7319");  // the installed release
  }
  struct TCase {
    const char* Mode;
    std::vector<std::string> Expected;
  };
  for (const TCase& c : std::vector<TCase>{
           {"fail",
            {"llama-bench terminato con codice 127\n",
             "error while loading shared libraries: libvulkan.so.1: cannot open shared object"}},
           {"empty",
            {"llama-bench non ha dato le velocità di prompt e generazione\n",
             "ggml_vulkan: Found 1 Vulkan devices:"}}}) {
    TEnvScope env({{"FAKE_BENCH_MODE", std::string("vulkan=") + c.Mode}});
    const TSpeedResult failed = MeasureEngine(engines[1], model, 33, never);
    EXPECT_FALSE(failed.Ok) << c.Mode;
    for (const std::string& part : c.Expected)
      EXPECT_NE(failed.Problem.find(part), std::string::npos) << c.Mode << ": " << failed.Problem;
    EXPECT_TRUE(MeasureEngine(engines[0], model, 33, never).Ok) << "the CPU one is not affected";
  }
  // An executable that cannot run is a result with the reason, not a throw.
  std::filesystem::permissions(engines[0].ExePath,
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::remove);
  const TSpeedResult refused = MeasureEngine(engines[0], model, 0, never);
  EXPECT_FALSE(refused.Ok);
  EXPECT_FALSE(refused.Problem.empty());
}

TEST(MeasureEngine, ACancelKillsTheBenchmark) {
  TTempDir dir;
  const std::string bin = FakeBin(dir, {"cpu"});
  const std::string pidFile = dir / "pid";
  TEnvScope env({{"FAKE_BENCH_MODE", "slow"}, {"FAKE_BENCH_PID_FILE", pidFile}});
  const auto engines = InstalledBenchEngines(bin);
  ASSERT_EQ(engines.size(), 1u);
  // Cancelled once the benchmark is known to run.
  const auto started = [&] { return !ReadFile(pidFile).empty(); };
  EXPECT_THROW(MeasureEngine(engines[0], dir / "m.gguf", 0, started), EAbort);
  const pid_t pid = std::stoi(ReadFile(pidFile));
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
}

TEST(SpeedRecommendation, TheFastestMeasuredInstalledBackend) {
  TSeparatorScope comma(',');
  using B = TLlamaBackend;
  const std::vector<B> all{B::lbCpu, B::lbCuda, B::lbVulkan};
  const TSpeedRun older{"d1", "/m/a.gguf", {Result(B::lbCpu, 50), Result(B::lbVulkan, 5)}};
  const TSpeedRun newer{
      "d2",
      "/m/b.gguf",
      {Result(B::lbCpu, 9.3), Result(B::lbVulkan, 42.1), Result(B::lbCuda, 99, false)}};
  struct TCase {
    const char* Name;
    std::vector<TSpeedRun> Runs;
    std::vector<B> Installed;
    std::string Model;
    std::string Text;  // "" when there is no recommendation
  };
  const std::vector<TCase> cases{
      {"no measurements", {}, all, "", ""},
      {"the newest run",
       {older, newer},
       all,
       "",
       "Consigliato: Vulkan — misurato 42,1 token/s contro 9,3 su CPU"},
      {"the selected model's run",
       {older, newer},
       all,
       "/m/a.gguf",
       "Consigliato: CPU — misurato 50,0 token/s contro 5,0 su Vulkan"},
      {"a model never measured: the newest run",
       {older, newer},
       all,
       "/m/c.gguf",
       "Consigliato: Vulkan — misurato 42,1 token/s contro 9,3 su CPU"},
      {"an engine removed since",
       {older, newer},
       {B::lbCpu},
       "",
       "Consigliato: CPU — misurato "
       "9,3 token/s"},
      {"only failures", {TSpeedRun{"d", "/m/a.gguf", {Result(B::lbCuda, 99, false)}}}, all, "", ""},
      {"three measured",
       {TSpeedRun{"d",
                  "/m/a.gguf",
                  {Result(B::lbCpu, 9.3), Result(B::lbVulkan, 42.1), Result(B::lbCuda, 60.25)}}},
       all,
       "",
       "Consigliato: CUDA — misurato 60,3 token/s contro 42,1 su Vulkan, 9,3 su CPU"},
  };
  for (const TCase& c : cases) {
    const auto recommendation = RecommendFromMeasurements(c.Runs, c.Installed, c.Model);
    EXPECT_EQ(recommendation ? recommendation->Text : "", c.Text) << c.Name;
  }
  EXPECT_EQ(RecommendFromMeasurements({older, newer}, all)->Backend, B::lbVulkan);
}

namespace {

struct TServiceRecord {
  std::vector<std::string> Progress;
  std::optional<TWorkerOutcome> Outcome;
  TSpeedOutcome Result;
};

TSpeedMeasure::TEvents Recording(TServiceRecord& record) {
  return {[&record](std::size_t index, std::size_t count, TLlamaBackend backend) {
            record.Progress.push_back(std::to_string(index + 1) + "/" + std::to_string(count) +
                                      " " + BackendToStr(backend));
          },
          [&record](const TWorkerOutcome& outcome, const TSpeedOutcome& result) {
            record.Outcome = outcome;
            record.Result = result;
          }};
}

}  // namespace

TEST(SpeedMeasureService, EveryEngineInTurnAndTheRunKept) {
  BindUiThreadToCurrent();
  TTempDir dir;
  const std::string bin = FakeBin(dir, {"cpu", "vulkan"});
  const std::string log = dir / "bench.log";
  TEnvScope env({{"FAKE_BENCH_SPEEDS", "cpu=9.3/80,vulkan=42.1/900"},
                 {"FAKE_BENCH_MODE", {}},
                 {"FAKE_BENCH_LOG", log}});
  TServiceRecord record;
  TSpeedMeasure measure(Recording(record));
  const std::string file = dir / "speed.jsonl";
  ASSERT_TRUE(measure.Start({InstalledBenchEngines(bin), dir / "m.gguf", 12, file}));
  EXPECT_TRUE(measure.Busy());
  EXPECT_FALSE(measure.Start({InstalledBenchEngines(bin), dir / "m.gguf", 12, file}));
  ASSERT_TRUE(PumpUiUntil([&] { return record.Outcome.has_value(); }));
  EXPECT_FALSE(measure.Busy());
  ASSERT_TRUE(record.Outcome->Ok) << record.Outcome->ErrorMsg;
  EXPECT_EQ(record.Progress, (std::vector<std::string>{"1/2 cpu", "2/2 vulkan"}));
  ASSERT_EQ(record.Result.Run.Results.size(), 2u);
  EXPECT_EQ(record.Result.Run.Results[1].Generation.Mean, 42.1);
  EXPECT_EQ(record.Result.StoreProblem, "");
  // One after the other, the CPU without layers, the GPU with those of a start.
  EXPECT_EQ(ReadFile(log), "cpu: -m " + dir / "m.gguf" + " -p 128 -n 32 -r 2 -o jsonl -ngl 0\n" +
                               "vulkan: -m " + dir / "m.gguf" +
                               " -p 128 -n 32 -r 2 -o jsonl -ngl 12\n");
  const auto runs = LoadSpeedRuns(file);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ModelFile, dir / "m.gguf");
  EXPECT_EQ(runs[0].Results.size(), 2u);
}

TEST(SpeedMeasureService, ACancelKillsTheRunningBenchmarkAndKeepsNothing) {
  BindUiThreadToCurrent();
  TTempDir dir;
  const std::string bin = FakeBin(dir, {"cpu", "vulkan"});
  const std::string pidFile = dir / "pid";
  TEnvScope env({{"FAKE_BENCH_MODE", "vulkan=slow"}, {"FAKE_BENCH_PID_FILE", pidFile}});
  TServiceRecord record;
  TSpeedMeasure measure(Recording(record));
  const std::string file = dir / "speed.jsonl";
  ASSERT_TRUE(measure.Start({InstalledBenchEngines(bin), dir / "m.gguf", 12, file}));
  // The second engine runs (and hangs): its pid replaced the first one's.
  ASSERT_TRUE(PumpUiUntil([&] { return record.Progress.size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = ReadFile(pidFile);
    return !text.empty() && ::kill(std::stoi(text), 0) == 0;
  }));
  const pid_t pid = std::stoi(ReadFile(pidFile));
  measure.Cancel();
  ASSERT_TRUE(PumpUiUntil([&] { return record.Outcome.has_value(); }));
  EXPECT_TRUE(record.Outcome->Cancelled);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(WaitUntil([] { return ActiveWorkers() == 0; }));
}
