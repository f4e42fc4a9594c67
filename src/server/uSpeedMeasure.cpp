/*
 * Measures each engine with llama-bench, keeps each measurement as one JSON line in a file, and
 * picks a backend from the kept lines. MeasureEngine spawns one benchmark and reads its output
 * with a timeout, so the cancel callback is polled. It then turns the exit and the parsed JSON
 * lines into a TSpeedResult. TSpeedMeasure runs it for every engine of a request on a guarded
 * worker and sends progress and the end back as queued events. SpeedRunToJsonLine and
 * SpeedRunFromJsonLine are the line format that AppendSpeedRun writes and LoadSpeedRuns reads, and
 * RecommendFromMeasurements chooses from the loaded runs.
 */
#include "server/uSpeedMeasure.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "core/uGuardedWork.h"
#include "core/uLastLines.h"
#include "core/uNumberFormat.h"
#include "core/uUtf8.h"
#include "platform/uErrors.h"
#include "platform/uFileSystem.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "remote/uEngineRecord.h"
#include "server/uServerArguments.h"
#include "server/uServerDiagnosis.h"

namespace {

// How often a running benchmark is checked for a cancel.
constexpr auto kCancelPoll = std::chrono::milliseconds(200);
// What is kept of the output: its JSON lines are a few hundred bytes each.
constexpr std::size_t kMaxOutput = 1024 * 1024;
// Lines of a failed run shown as its cause.
constexpr std::size_t kProblemLines = 6;

// A string comes back as it is and a number as its JSON text (build_number 7319 gives "7319"); a
// missing field or any other type gives "".
std::string Text(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

// A missing or non-numeric field reads as 0, so a test line with neither count set is skipped by
// ParseBenchOutput.
double Number(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  // A final line without a newline is still kept, and an empty text gives no lines; dropping '\r'
  // lets CRLF files parse.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<TBenchEngine> InstalledBenchEngines(const std::string& binRoot) {
  std::vector<TBenchEngine> engines;
  for (TLlamaBackend backend : kAllBackends) {
    const std::string folder = PathJoin(binRoot, BackendToStr(backend));
    const std::string exe = PathJoin(folder, kLlamaBenchExe);
    // Only engines whose folder really holds the benchmark program are listed; the folder is named
    // by BackendToStr.
    if (FileExists(exe)) engines.push_back({backend, folder, exe});
  }
  return engines;
}

std::vector<std::string> BenchArguments(const std::string& exePath, const std::string& modelPath,
                                        TLlamaBackend backend, int32_t gpuLayers) {
  std::vector<std::string> arguments{exePath, "-m", modelPath, "-p", "128",  "-n",
                                     "32",    "-r", "2",       "-o", "jsonl"};
  // The CPU engine offloads nothing; the others as a start would.
  const std::vector<std::string> layers = backend == TLlamaBackend::lbCpu
                                              ? std::vector<std::string>{"-ngl", "0"}
                                              : GpuLayersArguments(gpuLayers);
  arguments.insert(arguments.end(), layers.begin(), layers.end());
  return arguments;
}

// A prompt-only test sets Prompt and a generation-only test sets Generation; a later line of the
// same kind overwrites an earlier one, and the metadata fields come from the last accepted line.
TBenchOutput ParseBenchOutput(const std::string& output) {
  TBenchOutput result;
  for (const std::string& line : SplitLines(output)) {
    if (line.empty() || line.front() != '{') continue;  // the loader's and backends' lines
    // Parsing without exceptions turns a malformed line into a non-object, which the next check
    // skips.
    const nlohmann::json test = nlohmann::json::parse(DecodeUtf8(line), nullptr, false);
    if (!test.is_object()) continue;
    const double prompt = Number(test, "n_prompt");
    const double generated = Number(test, "n_gen");
    const TSpeedFigure figure{Number(test, "avg_ts"), Number(test, "stddev_ts")};
    if (prompt > 0 && generated == 0)
      result.Prompt = figure;
    else if (generated > 0 && prompt == 0)
      result.Generation = figure;
    else
      continue;
    result.Backends = Text(test, "backends");
    result.GpuInfo = Text(test, "gpu_info");
    result.BuildNumber = Text(test, "build_number");
  }
  return result;
}

std::string SpeedRunToJsonLine(const TSpeedRun& run) {
  nlohmann::json results = nlohmann::json::array();
  for (const TSpeedResult& r : run.Results) {
    nlohmann::json item{{"backend", BackendToStr(r.Backend)},
                        {"build", r.EngineBuild},
                        {"devices", r.Devices},
                        {"ok", r.Ok}};
    // Only a successful result stores speeds and only a failed one stores its problem;
    // SpeedRunFromJsonLine reads the absent fields back as 0 or "".
    if (r.Ok) {
      item["prompt_ts"] = r.Prompt.Mean;
      item["prompt_stddev"] = r.Prompt.Deviation;
      item["gen_ts"] = r.Generation.Mean;
      item["gen_stddev"] = r.Generation.Deviation;
    } else {
      item["problem"] = r.Problem;
    }
    results.push_back(std::move(item));
  }
  const nlohmann::json line{{"date", run.Date}, {"model", run.ModelFile}, {"results", results}};
  // Bytes that are not UTF-8 (a file name) cost a character, not the line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<TSpeedRun> SpeedRunFromJsonLine(const std::string& line) {
  const nlohmann::json object = nlohmann::json::parse(DecodeUtf8(line), nullptr, false);
  // A run may still come back with no results, since items that are not objects or have no backend
  // are skipped below.
  if (!object.is_object() || !object.contains("results") || !object["results"].is_array())
    return std::nullopt;
  TSpeedRun run{Text(object, "date"), Text(object, "model"), {}};
  for (const nlohmann::json& item : object["results"]) {
    if (!item.is_object() || Text(item, "backend").empty()) continue;
    TSpeedResult r;
    r.Backend = StrToBackend(Text(item, "backend"));
    r.EngineBuild = Text(item, "build");
    r.Devices = Text(item, "devices");
    r.Ok = item.value("ok", false);
    r.Problem = Text(item, "problem");
    r.Prompt = {Number(item, "prompt_ts"), Number(item, "prompt_stddev")};
    r.Generation = {Number(item, "gen_ts"), Number(item, "gen_stddev")};
    run.Results.push_back(std::move(r));
  }
  return run;
}

namespace {

// The file's bytes; "" when there is none. Throws EAppError when it cannot be read.
std::string ReadSpeedFile(const std::string& file) {
  // No file yields "", so LoadSpeedRuns returns no runs and AppendSpeedRun starts a new file.
  if (!FileExists(file)) return {};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof())
    throw EAppError("Impossibile leggere le misure di velocità in " + file + ".");
  return text.str();
}

}  // namespace

std::vector<TSpeedRun> LoadSpeedRuns(const std::string& file) {
  std::vector<TSpeedRun> runs;
  for (const std::string& line : SplitLines(ReadSpeedFile(file)))
    if (auto run = SpeedRunFromJsonLine(line)) runs.push_back(std::move(*run));
  return runs;
}

void AppendSpeedRun(const std::string& file, const TSpeedRun& run) {
  std::string text = ReadSpeedFile(file);
  // A file whose last line lacks a newline gets one, so the new run starts on its own line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += SpeedRunToJsonLine(run) + "\n";
  try {
    ReplaceFileContent(file, text);
  } catch (const EAppError& e) {
    throw EAppError("Impossibile salvare le misure di velocità in " + file + ": " + e.what());
  } catch (const std::exception& e) {
    throw EAppError("Impossibile salvare le misure di velocità in " + file + ": " + e.what() + ".");
  }
}

TSpeedResult MeasureEngine(const TBenchEngine& engine, const std::string& modelPath,
                           int32_t gpuLayers, const std::function<bool()>& cancelled) {
  TSpeedResult result;
  result.Backend = engine.Backend;
  // The installed engine record's tag is preferred; llama-bench's own build number is used only
  // when there is no record.
  if (const auto record = ReadEngineRecord(engine.Folder)) result.EngineBuild = record->Tag;

  TSpawnRequest request;
  request.Argv = BenchArguments(engine.ExePath, modelPath, engine.Backend, gpuLayers);
  request.WorkDir = engine.Folder;
  TSpawnResult spawned = TChildProcess::Spawn(request);
  if (!spawned) {
    result.Problem = SpawnFailureMessage(spawned.ErrorCode, engine.ExePath);
    return result;
  }
  TChildProcess& child = *spawned.Child;
  // The whole process tree is killed and waited for up to 3 seconds; the EAbort leaves
  // MeasureEngine, so no result is returned for a cancelled engine.
  const auto stop = [&] {
    child.KillTree();
    child.WaitFor(std::chrono::seconds(3));
    throw EAbort();
  };

  std::string output;
  char buffer[16 * 1024];
  for (;;) {
    if (cancelled()) stop();
    // Each read waits at most kCancelPoll, so a cancel is noticed within about 200 ms even while
    // the benchmark prints nothing.
    const TOutputPipe::TRead got = child.Output().Read(buffer, sizeof buffer, kCancelPoll);
    if (got.Status == TOutputPipe::TStatus::TimedOut || got.Status == TOutputPipe::TStatus::Woken)
      continue;
    // Any status other than data, such as the end of the output, ends reading.
    if (got.Status != TOutputPipe::TStatus::Data) break;
    // Past the limit the newest output is what tells: the oldest half goes.
    if (output.size() + got.Count > kMaxOutput) output.erase(0, output.size() / 2);
    output.append(buffer, got.Count);
  }
  child.CloseOutput();
  // After the output closes, the exit is still awaited in kCancelPoll steps so a cancel keeps
  // working.
  while (!child.WaitFor(kCancelPoll))
    if (cancelled()) stop();

  const TBenchOutput parsed = ParseBenchOutput(output);
  if (result.EngineBuild.empty() && !parsed.BuildNumber.empty())
    result.EngineBuild = "b" + parsed.BuildNumber;
  result.Devices = parsed.Backends;
  if (!parsed.GpuInfo.empty())
    result.Devices += (result.Devices.empty() ? "" : ": ") + parsed.GpuInfo;

  const std::optional<TProcessExit> exit = child.Exit();
  const bool exitedWell = exit && !exit->Signaled && exit->Code == 0;
  // Success needs a clean exit and both the prompt and the generation test.
  if (exitedWell && parsed.Prompt && parsed.Generation) {
    result.Ok = true;
    result.Prompt = *parsed.Prompt;
    result.Generation = *parsed.Generation;
    return result;
  }
  if (!exit)
    result.Problem = "llama-bench non è terminato";
  else if (exit->Signaled)
    result.Problem = "llama-bench terminato dal segnale " + std::to_string(exit->Code);
  else if (exit->Code != 0)
    result.Problem = "llama-bench terminato con codice " + std::to_string(exit->Code);
  else
    result.Problem = "llama-bench non ha dato le velocità di prompt e generazione";
  TLastLines last(kProblemLines);
  // The last kProblemLines non-JSON lines are appended, each on its own line, so the cause ends
  // with what the program said last.
  for (const std::string& line : SplitLines(DecodeUtf8(output)))
    if (!line.empty() && line.front() != '{') last.Add(line);
  for (const std::string& line : last.Lines()) result.Problem += "\n" + line;
  return result;
}

std::optional<TSpeedRecommendation> RecommendFromMeasurements(
    const std::vector<TSpeedRun>& runs, const std::vector<TLlamaBackend>& installed,
    const std::string& modelFile) {
  const auto usable = [&](const TSpeedResult& r) {
    return r.Ok && r.Generation.Mean > 0 &&
           std::find(installed.begin(), installed.end(), r.Backend) != installed.end();
  };
  const auto measured = [&](const TSpeedRun& run) {
    return std::any_of(run.Results.begin(), run.Results.end(), usable);
  };
  // The newest run of the model asked about, else the newest of any.
  const TSpeedRun* chosen = nullptr;
  // The first pass is skipped for an empty modelFile; the second takes the newest run of any
  // model.
  for (auto it = runs.rbegin(); it != runs.rend() && !chosen; ++it)
    if (!modelFile.empty() && it->ModelFile == modelFile && measured(*it)) chosen = &*it;
  for (auto it = runs.rbegin(); it != runs.rend() && !chosen; ++it)
    if (measured(*it)) chosen = &*it;
  if (!chosen) return std::nullopt;

  // The chosen run has at least one usable result, so results.front() below is valid.
  std::vector<const TSpeedResult*> results;
  for (const TSpeedResult& r : chosen->Results)
    if (usable(r)) results.push_back(&r);
  // The stable sort puts the fastest generation first and keeps file order between equal speeds.
  std::stable_sort(results.begin(), results.end(), [](const auto* a, const auto* b) {
    return a->Generation.Mean > b->Generation.Mean;
  });
  const TSpeedResult& best = *results.front();
  std::string text = "Consigliato: " + BackendDisplayName(best.Backend) + " — misurato " +
                     FormatFixed(best.Generation.Mean, 1) + " token/s";
  // The second result follows " contro " and each further one follows ", ".
  for (std::size_t i = 1; i < results.size(); ++i)
    text += (i == 1 ? " contro " : ", ") + FormatFixed(results[i]->Generation.Mean, 1) + " su " +
            BackendDisplayName(results[i]->Backend);
  return TSpeedRecommendation{best.Backend, text};
}

TSpeedMeasure::TSpeedMeasure(TEvents events)
    : FEvents(std::move(events)), FGuard(NewAsyncGuard()) {}

// The guard shared with the running work is invalidated before this object goes away.
TSpeedMeasure::~TSpeedMeasure() { FGuard->Invalidate(); }

bool TSpeedMeasure::Start(TSpeedRequest request) {
  // FBusy is cleared only in the completion callback, so a second Start is refused until Done is
  // due.
  if (FBusy) return false;
  FBusy = true;
  // A cancelled guard stays cancelled: each measurement has its own.
  FGuard = NewAsyncGuard();
  TAsyncGuardPtr guard = FGuard;
  RunGuarded<TSpeedOutcome>(
      guard,
      [guard, request = std::move(request), progress = FEvents.Progress] {
        TSpeedOutcome outcome;
        outcome.Run.Date = CurrentUtcTimestamp();
        outcome.Run.ModelFile = request.ModelPath;
        const std::size_t count = request.Engines.size();
        for (std::size_t i = 0; i < count; ++i) {
          const TBenchEngine& engine = request.Engines[i];
          if (progress)
            QueueIfAlive(guard, [progress, i, count, backend = engine.Backend] {
              progress(i, count, backend);
            });
          outcome.Run.Results.push_back(MeasureEngine(engine, request.ModelPath, request.GpuLayers,
                                                      [guard] { return guard->IsCancelled(); }));
        }
        // A cancel that comes after the last engine still throws, so a cancelled measurement is
        // never stored.
        if (guard->IsCancelled()) throw EAbort();
        if (!request.SpeedFile.empty()) {
          // A failed store does not fail the measurement: the run still reaches Done, with the
          // reason in StoreProblem.
          try {
            AppendSpeedRun(request.SpeedFile, outcome.Run);
          } catch (const std::exception& e) {
            outcome.StoreProblem = e.what();
          }
        }
        return outcome;
      },
      [this](const TWorkerOutcome& outcome, const TSpeedOutcome& result) {
        // Busy is cleared before Done runs, so Done may start the next measurement.
        FBusy = false;
        if (FEvents.Done) FEvents.Done(outcome, result);
      });
  return true;
}

// Only the current guard is cancelled; the next Start makes a fresh one.
void TSpeedMeasure::Cancel() { FGuard->Cancel(); }
