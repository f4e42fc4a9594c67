#include "server/uLlamaProcess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/uNumberFormat.h"
#include "core/uUtf8.h"
#include "platform/uPaths.h"
#include "platform/uUiQueue.h"
#include "server/uServerArguments.h"
#include "server/uServerDiagnosis.h"

namespace {

// A pipe's whole buffer in one read: fewer hand-offs to the UI under a flood.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kKillWait = std::chrono::milliseconds(3000);
// After Shutdown the reader still takes what is already in the pipe; a grandchild that
// inherited the write end and keeps writing must not hold it forever.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

// The server's command line wants a full stop whatever the user's separator is.
std::string FormatForCommandLine(double value) {
  std::string text = FormatGeneral(value);
  std::replace(text.begin(), text.end(), ',', '.');
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TOutputLineCutter

void TOutputLineCutter::Feed(const char* data, std::size_t size, const TEmit& emit) {
  if (FBuffer.size() < FHeld + size) FBuffer.resize(2 * (FHeld + size));
  std::memcpy(FBuffer.data() + FHeld, data, size);
  std::size_t scanFrom = FHeld;  // the bytes held before hold no LF
  FHeld += size;

  std::size_t lineStart = 0;
  for (;;) {
    const void* found =
        scanFrom < FHeld ? std::memchr(FBuffer.data() + scanFrom, '\n', FHeld - scanFrom) : nullptr;
    const std::size_t lineEnd =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - FBuffer.data()) : FHeld;
    // Pieces of an over-long line go first, whether or not its LF has come.
    while (lineEnd - lineStart > FMaxLine) {
      std::size_t cut = FMaxLine;
      // Back to the start of a character cut in two, when one is in reach.
      for (std::size_t back = 1; back <= 3 && back < cut; ++back) {
        const auto byte = static_cast<unsigned char>(FBuffer[lineStart + cut - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > back) cut -= back;
        break;
      }
      emit(FBuffer.data() + lineStart, cut, false);
      lineStart += cut;
    }
    if (!found) break;
    emit(FBuffer.data() + lineStart, lineEnd - lineStart, true);
    lineStart = lineEnd + 1;
    scanFrom = lineStart;
  }
  if (lineStart > 0) {
    FHeld -= lineStart;
    std::memmove(FBuffer.data(), FBuffer.data() + lineStart, FHeld);
  }
}

void TOutputLineCutter::Finish(const TEmit& emit) {
  if (FHeld > 0) emit(FBuffer.data(), FHeld, true);
  FHeld = 0;
}

// ---------------------------------------------------------------------------------------
// TLlamaOutputReaderThread

namespace {
// What lines posted but not yet delivered may hold before the reader waits for the UI.
constexpr std::size_t kMaxPendingBytes = 4 * TOutputLineCutter::kMaxLine;
}  // namespace

void TLlamaOutputReaderThread::TLineBatch::Add(const char* data, std::size_t count, bool lineEnds) {
  const std::size_t start = Text.size();
  AppendDecodedUtf8(Text, data, count);
  // The CR of a CR LF ending; a piece of a longer line keeps what it has.
  if (lineEnds)
    while (Text.size() > start && Text.back() == '\r') Text.pop_back();
  Ends.push_back(Text.size());
}

void TLlamaOutputReaderThread::TLineBatch::Append(TLineBatch& other) {
  if (Ends.empty()) {
    std::swap(*this, other);
    return;
  }
  const std::size_t offset = Text.size();
  Text += other.Text;
  for (std::size_t end : other.Ends) Ends.push_back(offset + end);
  other.Clear();
}

// The lines on their way to the UI, in order, and what delivers them. Shared by the
// posted entries, so a handler that stops the server (and frees the reader) does not
// pull the callable from under itself.
struct TLlamaOutputReaderThread::TLineTarget {
  TLlamaProcess* Owner;
  TLogLineEvent OnLine;
  std::atomic<std::size_t> PendingBytes{0};
  // Guards Incoming; the reader also waits here while the UI is behind.
  std::mutex Mutex;
  std::condition_variable Caught;
  TLineBatch Incoming;  // handed on by the reader, not yet taken by the UI
  // UI thread only: the lines taken from Incoming, delivered from Next on.
  TLineBatch Taken;
  std::size_t Next = 0;

  TLineTarget(TLlamaProcess* owner, TLogLineEvent onLine)
      : Owner(owner), OnLine(std::move(onLine)) {}
  TLineTarget(const TLineTarget&) = delete;
  TLineTarget& operator=(const TLineTarget&) = delete;

  void Notify() {
    // Taken and released so a reader between its test and its wait cannot miss this.
    { std::lock_guard lock(Mutex); }
    Caught.notify_all();
  }

  // On the reader thread: appends `lines` (left empty, perhaps with room to reuse).
  void Append(TLineBatch& lines) {
    PendingBytes.fetch_add(lines.Cost());
    std::lock_guard lock(Mutex);
    Incoming.Append(lines);
  }

  // Takes `cost` off what is pending; only the crossing of the limit wakes the reader,
  // one wake-up per wait.
  void Release(std::size_t cost) {
    if (cost == 0) return;
    const std::size_t before = PendingBytes.fetch_sub(cost);
    if (before > kMaxPendingBytes && before - cost <= kMaxPendingBytes) Notify();
  }

  // On the UI thread: delivers the next `count` lines, fewer when no more have come.
  // Lines are taken in stream order whichever entry runs, so a handler that drains the
  // queue while one entry is half done (a stop from a line) keeps the order.
  void Deliver(std::size_t count) {
    // One string per call, reused line after line: a handler that runs Deliver again
    // gets its own, so the line it was given does not change under it.
    std::string line;
    for (; count > 0; --count) {
      if (Next == Taken.Ends.size()) {
        Taken.Clear();
        Next = 0;
        {
          std::lock_guard lock(Mutex);
          std::swap(Taken, Incoming);
        }
        if (Taken.Ends.empty()) return;
      }
      const std::size_t begin = Next == 0 ? 0 : Taken.Ends[Next - 1];
      const std::size_t end = Taken.Ends[Next++];
      line.assign(Taken.Text, begin, end - begin);
      Release(line.size() + TLineBatch::kLineOverhead);
      OnLine(*Owner, line);
    }
  }
};

TLlamaOutputReaderThread::TLlamaOutputReaderThread(TOutputPipe& output, TLlamaProcess& owner,
                                                   TLogLineEvent onLine)
    : FOutput(output), FTarget(std::make_shared<TLineTarget>(&owner, std::move(onLine))) {
  FThread = std::thread([this] { Execute(); });
}

TLlamaOutputReaderThread::~TLlamaOutputReaderThread() { Shutdown(); }

void TLlamaOutputReaderThread::Shutdown() {
  if (!FThread.joinable()) return;
  FTerminated.store(true);
  FTarget->Notify();
  FOutput.Wake();
  FThread.join();
  RunPendingUi();
  // Called from a line handler, the entry that runs it still holds lines: they go now.
  if (FTarget->OnLine) FTarget->Deliver(SIZE_MAX);
}

void TLlamaOutputReaderThread::Execute() {
  std::vector<char> chunk(kReadChunk);
  TOutputLineCutter cutter;
  const TOutputLineCutter::TEmit emit = [this](const char* data, std::size_t size, bool lineEnds) {
    EmitLine(data, size, lineEnds);
  };
  std::optional<std::chrono::steady_clock::time_point> drainUntil;

  for (;;) {
    if (FTerminated.load()) {
      // Stopping: the output is taken only while it is ready, and only for so long.
      auto now = std::chrono::steady_clock::now();
      if (!drainUntil)
        drainUntil = now + kDrainLimit;
      else if (now >= *drainUntil)
        break;
    } else if (FTarget->PendingBytes.load() > kMaxPendingBytes) {
      // The UI is behind: wait for it (or for Shutdown) without reading, so a flood
      // waits in the pipe and the child, not in memory.
      std::unique_lock lock(FTarget->Mutex);
      FTarget->Caught.wait(lock, [this] {
        return FTerminated.load() || FTarget->PendingBytes.load() <= kMaxPendingBytes;
      });
      continue;
    }
    const TOutputPipe::TRead got = FOutput.Read(chunk.data(), chunk.size());
    if (got.Status == TOutputPipe::TStatus::Woken) continue;  // the flag is seen at the top
    // Ended: the normal end. TimedOut: woken, and nothing left to take.
    if (got.Status != TOutputPipe::TStatus::Data) break;
    cutter.Feed(chunk.data(), got.Count, emit);
    PostLines();
  }
  cutter.Finish(emit);
  PostLines();
}

void TLlamaOutputReaderThread::EmitLine(const char* data, std::size_t count, bool lineEnds) {
  if (FTarget->OnLine) FBatch.Add(data, count, lineEnds);
}

void TLlamaOutputReaderThread::PostLines() {
  if (FBatch.Ends.empty()) return;
  const std::size_t count = FBatch.Ends.size();
  FTarget->Append(FBatch);
  PostToUi([target = FTarget, count] { target->Deliver(count); });
}

// ---------------------------------------------------------------------------------------
// TLlamaProcess

TLlamaProcess::~TLlamaProcess() { Stop(); }

namespace {

// One item of the server's argument list; the log shows paths in double quotes.
struct TServerArgument {
  std::string Text;
  bool Quoted = false;
};

// The one list of the server's options: the argument vector and the logged command line
// are both made from it, so an option cannot be in one and missing from the other. The
// model's projector goes last.
std::vector<TServerArgument> ServerArguments(const TServerPlan& plan) {
  const TServerParams& params = plan.Params;
  if (plan.IsRouter()) {
    // The parameters are in the preset; the address always on the command line, since
    // newer builds listen elsewhere by default.
    std::vector<TServerArgument> router{{plan.ExePath, true},
                                        {"--models-preset"},
                                        {plan.ModelsPreset, true},
                                        {"--models-max"},
                                        {std::to_string(plan.ModelsMax)}};
    if (plan.SleepIdleSeconds > 0) {
      router.push_back({"--sleep-idle-seconds"});
      router.push_back({std::to_string(plan.SleepIdleSeconds)});
    }
    // The children take the router's own options: the live speed and the key hold for all.
    for (TServerArgument item :
         {TServerArgument{"--metrics"}, TServerArgument{"--host"}, TServerArgument{params.Host},
          TServerArgument{"--port"}, TServerArgument{std::to_string(params.Port)}})
      router.push_back(std::move(item));
    if (!plan.ApiKeyFile.empty()) {
      router.push_back({"--api-key-file"});
      router.push_back({plan.ApiKeyFile, true});
    }
    return router;
  }
  std::vector<TServerArgument> arguments{{plan.ExePath, true}};
  for (const std::string& item : plan.RpcArguments) arguments.push_back({item});
  arguments.push_back({"-m"});
  arguments.push_back({plan.ModelPath, true});
  // Auto context is "-c 0"; Auto GPU layers leave "-ngl" out.
  for (std::string& item : ContextSizeArguments(params.ContextSize))
    arguments.push_back({std::move(item)});
  arguments.push_back({"-t"});
  arguments.push_back({std::to_string(params.Threads)});
  for (std::string& item : GpuLayersArguments(params.GpuLayers))
    arguments.push_back({std::move(item)});
  // The live speed in the main window reads /metrics.
  arguments.push_back({"--metrics"});
  std::vector<TServerArgument> rest{{"-b"},      {std::to_string(params.BatchSize)},
                                    {"--temp"},  {FormatForCommandLine(params.Temperature)},
                                    {"--top-k"}, {std::to_string(params.TopK)},
                                    {"--top-p"}, {FormatForCommandLine(params.TopP)},
                                    {"--host"},  {params.Host},
                                    {"--port"},  {std::to_string(params.Port)}};
  for (TServerArgument& item : rest) arguments.push_back(std::move(item));
  if (!plan.ApiKeyFile.empty()) {
    arguments.push_back({"--api-key-file"});
    arguments.push_back({plan.ApiKeyFile, true});
  }
  if (!plan.ProjectorPath.empty()) {
    arguments.push_back({"--mmproj"});
    arguments.push_back({plan.ProjectorPath, true});
  }
  return arguments;
}

}  // namespace

std::string TLlamaProcess::BuildCommandLine(const TServerPlan& plan) {
  std::string s;
  for (const TServerArgument& argument : ServerArguments(plan)) {
    if (!s.empty()) s += ' ';
    s += argument.Quoted ? '"' + argument.Text + '"' : argument.Text;
  }
  return s;
}

std::vector<std::string> TLlamaProcess::BuildArguments(const TServerPlan& plan) {
  std::vector<std::string> arguments;
  for (TServerArgument& argument : ServerArguments(plan))
    arguments.push_back(std::move(argument.Text));
  return arguments;
}

bool TLlamaProcess::PrepareStart() {
  FStartError.clear();
  if (IsRunning()) return false;
  if (FReaderThread || FChild) CleanupProcess();  // leftovers of a child that ended by itself
  FLastExit.reset();
  FLastLines.Clear();
  return true;
}

bool TLlamaProcess::Start(const TServerPlan& plan) {
  const std::string& exePath = plan.ExePath;
  const std::string& modelPath = plan.ModelPath;
  const std::string& projectorPath = plan.ProjectorPath;
  if (!PrepareStart()) return false;

  if (!FileExists(exePath)) {
    FStartError = SpawnFailureMessage(ENOENT, exePath);
    DoLog("Errore: eseguibile non trovato: " + exePath);
    return false;
  }
  if (!plan.IsRouter() && !FileExists(modelPath)) {
    FStartError = "Il modello non è stato trovato: " + modelPath;
    DoLog("Errore: modello non trovato: " + modelPath);
    return false;
  }
  if (!projectorPath.empty() && !FileExists(projectorPath)) {
    DoLog("Errore: proiettore visivo non trovato: " + projectorPath);
    return false;
  }

  return StartProgram(BuildArguments(plan), BuildCommandLine(plan));
}

bool TLlamaProcess::StartProgram(std::vector<std::string> argv, const std::string& commandLine,
                                 bool ignoreBrokenPipe) {
  if (!PrepareStart()) return false;
  const std::string exePath = argv.at(0);
  TSpawnRequest request;
  request.Argv = std::move(argv);
  // A bare name means the file checked above, never one found on PATH.
  if (exePath.find(kPathDelim) == std::string::npos) request.Argv[0] = "./" + exePath;
  request.WorkDir = ExtractFilePath(exePath);
  request.DieWithParent = true;
  request.IgnoreBrokenPipe = ignoreBrokenPipe;

  TSpawnResult spawned = TChildProcess::Spawn(request);
  if (!spawned) {
    if (spawned.Stage == TSpawnStage::Pipe) {
      FStartError = "Impossibile creare la pipe di output del server (codice " +
                    std::to_string(spawned.ErrorCode) + ").";
      DoLog("Errore: impossibile creare la pipe di output.");
    } else {
      FStartError = SpawnFailureMessage(spawned.ErrorCode, exePath);
      DoLog("Errore avvio processo (codice " + std::to_string(spawned.ErrorCode) + ")");
    }
    return false;
  }
  FChild = std::move(spawned.Child);

  try {
    FReaderThread = std::make_unique<TLlamaOutputReaderThread>(
        FChild->Output(), *this,
        [this](TLlamaProcess& sender, const std::string& line) { HandleReaderLine(sender, line); });
  } catch (const std::system_error& e) {
    // Without a reader the child would block on a full pipe: do not keep it.
    CleanupProcess();
    FStartError = "Impossibile avviare la lettura dell'output del server (codice " +
                  std::to_string(e.code().value()) + ").";
    DoLog("Errore avvio processo (codice " + std::to_string(e.code().value()) + ")");
    return false;
  }

  SetRunning(true);
  DoLog("Comando: " + commandLine);
  return true;
}

void TLlamaProcess::Stop() {
  if (!FReaderThread && !FChild) return;
  CleanupProcess();
  SetRunning(false);
  DoLog(FStoppedLine);
}

void TLlamaProcess::ReleaseEnded() {
  if (!FReaderThread && !FChild) return;
  CleanupProcess();
  SetRunning(false);
}

bool TLlamaProcess::IsRunning() {
  if (!FRunning || !FChild) return false;
  if (FChild->IsAlive()) return true;
  FLastExit = FChild->Exit();
  SetRunning(false);
  return false;
}

void TLlamaProcess::DoLog(const std::string& line) {
  if (FOnLog) FOnLog(*this, line);
}

void TLlamaProcess::HandleReaderLine(TLlamaProcess& /*sender*/, const std::string& line) {
  FLastLines.Add(line);
  DoLog(line);
}

void TLlamaProcess::SetRunning(bool value) {
  if (value == FRunning) return;
  FRunning = value;
  if (FOnStateChange) FOnStateChange(*this, value);
}

void TLlamaProcess::CleanupProcess() {
  // Taken out of the fields first: a line handler run by the reader's Shutdown that
  // calls Stop again then finds nothing left to release.
  std::optional<TChildProcess> child = std::move(FChild);
  FChild.reset();
  std::unique_ptr<TLlamaOutputReaderThread> reader = std::move(FReaderThread);
  if (child) {
    child->Kill();
    child->WaitFor(kKillWait);
    if (!FLastExit) FLastExit = child->Exit();
  }
  if (reader) {
    reader->Shutdown();
    reader.reset();
  }
  if (child) {
    child->CloseOutput();
    child.reset();  // reaps a child the wait above did not see go
  }
}
