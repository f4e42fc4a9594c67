#include "server/uLlamaProcess.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/uAppConfig.h"
#include "core/uNumberFormat.h"
#include "core/uUtf8.h"
#include "platform/uPaths.h"
#include "platform/uUiQueue.h"
#include "server/uServerArguments.h"
#include "server/uServerDiagnosis.h"

namespace {

constexpr std::size_t kReadChunk = 4096;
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
// TLlamaOutputReaderThread

// What a posted line needs when it runs; shared by the items, so a handler that stops
// the server (and frees the reader) does not pull the callable from under itself.
struct TLlamaOutputReaderThread::TLineTarget {
  TLlamaProcess* Owner;
  TLogLineEvent OnLine;
};

TLlamaOutputReaderThread::TLlamaOutputReaderThread(TOutputPipe& AOutput, TLlamaProcess& AOwner,
                                                   TLogLineEvent AOnLine)
    : FOutput(AOutput),
      FTarget(std::make_shared<TLineTarget>(TLineTarget{&AOwner, std::move(AOnLine)})) {
  FThread = std::thread([this] { Execute(); });
}

TLlamaOutputReaderThread::~TLlamaOutputReaderThread() { Shutdown(); }

void TLlamaOutputReaderThread::Shutdown() {
  if (!FThread.joinable()) return;
  FTerminated.store(true);
  FOutput.Wake();
  FThread.join();
  RunPendingUi();
}

void TLlamaOutputReaderThread::Execute() {
  std::array<char, kReadChunk> chunk;
  std::vector<char> buffer;  // grows by doubling, never shrinks during a run
  std::size_t held = 0;
  std::optional<std::chrono::steady_clock::time_point> drainUntil;

  for (;;) {
    if (FTerminated.load()) {
      // Stopping: the output is taken only while it is ready, and only for so long.
      auto now = std::chrono::steady_clock::now();
      if (!drainUntil)
        drainUntil = now + kDrainLimit;
      else if (now >= *drainUntil)
        break;
    }
    const TOutputPipe::TRead got = FOutput.Read(chunk.data(), chunk.size());
    if (got.Status == TOutputPipe::TStatus::Woken) continue;  // the flag is seen at the top
    // Ended: the normal end. TimedOut: woken, and nothing left to take.
    if (got.Status != TOutputPipe::TStatus::Data) break;

    const std::size_t n = got.Count;
    if (buffer.size() < held + n) buffer.resize(2 * (held + n));
    std::memcpy(buffer.data() + held, chunk.data(), n);
    std::size_t scanFrom = held;  // the bytes held before hold no LF
    held += n;

    std::size_t lineStart = 0;
    while (scanFrom < held) {
      auto* lf = static_cast<char*>(std::memchr(buffer.data() + scanFrom, '\n', held - scanFrom));
      if (!lf) break;
      auto i = static_cast<std::size_t>(lf - buffer.data());
      EmitLine(buffer.data(), lineStart, i - lineStart);
      lineStart = i + 1;
      scanFrom = i + 1;
    }
    if (lineStart > 0) {
      held -= lineStart;
      std::memmove(buffer.data(), buffer.data() + lineStart, held);
    }
  }
  if (held > 0) EmitLine(buffer.data(), 0, held);
}

void TLlamaOutputReaderThread::EmitLine(const char* ABuffer, std::size_t AStart,
                                        std::size_t ACount) {
  if (!FTarget->OnLine) return;
  std::string line = DecodeUtf8(ABuffer + AStart, ACount);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  PostToUi([target = FTarget, line = std::move(line)] { target->OnLine(*target->Owner, line); });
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
// are both made from it, so an option cannot be in one and missing from the other.
std::vector<TServerArgument> ServerArguments(const std::string& AExePath,
                                             const std::string& AModelPath,
                                             const TAppConfig& AConfig) {
  std::vector<TServerArgument> arguments{{AExePath, true}, {"-m"}, {AModelPath, true}};
  // Auto context is "-c 0"; Auto GPU layers leave "-ngl" out.
  for (std::string& item : ContextSizeArguments(AConfig.ContextSize))
    arguments.push_back({std::move(item)});
  arguments.push_back({"-t"});
  arguments.push_back({std::to_string(AConfig.Threads)});
  for (std::string& item : GpuLayersArguments(AConfig.GpuLayers))
    arguments.push_back({std::move(item)});
  std::vector<TServerArgument> rest{{"-b"},      {std::to_string(AConfig.BatchSize)},
                                    {"--temp"},  {FormatForCommandLine(AConfig.Temperature)},
                                    {"--top-k"}, {std::to_string(AConfig.TopK)},
                                    {"--top-p"}, {FormatForCommandLine(AConfig.TopP)},
                                    {"--host"},  {AConfig.Host},
                                    {"--port"},  {std::to_string(AConfig.Port)}};
  for (TServerArgument& item : rest) arguments.push_back(std::move(item));
  return arguments;
}

}  // namespace

std::string TLlamaProcess::BuildCommandLine(const std::string& AExePath,
                                            const std::string& AModelPath,
                                            const TAppConfig& AConfig) {
  std::string s;
  for (const TServerArgument& argument : ServerArguments(AExePath, AModelPath, AConfig)) {
    if (!s.empty()) s += ' ';
    s += argument.Quoted ? '"' + argument.Text + '"' : argument.Text;
  }
  return s;
}

std::vector<std::string> TLlamaProcess::BuildArguments(const std::string& AExePath,
                                                       const std::string& AModelPath,
                                                       const TAppConfig& AConfig) {
  std::vector<std::string> arguments;
  for (TServerArgument& argument : ServerArguments(AExePath, AModelPath, AConfig))
    arguments.push_back(std::move(argument.Text));
  return arguments;
}

bool TLlamaProcess::Start(const std::string& AExePath, const std::string& AModelPath,
                          const TAppConfig& AConfig) {
  FStartError.clear();
  if (IsRunning()) return false;
  if (FReaderThread || FChild) CleanupProcess();  // leftovers of a child that ended by itself
  FLastExit.reset();
  FLastLines.Clear();

  if (!FileExists(AExePath)) {
    FStartError = SpawnFailureMessage(ENOENT, AExePath);
    DoLog("Errore: eseguibile non trovato: " + AExePath);
    return false;
  }
  if (!FileExists(AModelPath)) {
    FStartError = "Il modello non è stato trovato: " + AModelPath;
    DoLog("Errore: modello non trovato: " + AModelPath);
    return false;
  }

  TSpawnRequest request;
  request.Argv = BuildArguments(AExePath, AModelPath, AConfig);
  // A bare name means the file checked above, never one found on PATH.
  if (AExePath.find(kPathDelim) == std::string::npos) request.Argv[0] = "./" + AExePath;
  request.WorkDir = ExtractFilePath(AExePath);
  request.DieWithParent = true;

  TSpawnResult spawned = TChildProcess::Spawn(request);
  if (!spawned) {
    if (spawned.Stage == TSpawnStage::Pipe) {
      FStartError = "Impossibile creare la pipe di output del server (codice " +
                    std::to_string(spawned.ErrorCode) + ").";
      DoLog("Errore: impossibile creare la pipe di output.");
    } else {
      FStartError = SpawnFailureMessage(spawned.ErrorCode, AExePath);
      DoLog("Errore avvio processo (codice " + std::to_string(spawned.ErrorCode) + ")");
    }
    return false;
  }
  FChild = std::move(spawned.Child);

  try {
    FReaderThread = std::make_unique<TLlamaOutputReaderThread>(
        FChild->Output(), *this, [this](TLlamaProcess& Sender, const std::string& ALine) {
          HandleReaderLine(Sender, ALine);
        });
  } catch (const std::system_error& e) {
    // Without a reader the child would block on a full pipe: do not keep it.
    CleanupProcess();
    FStartError = "Impossibile avviare la lettura dell'output del server (codice " +
                  std::to_string(e.code().value()) + ").";
    DoLog("Errore avvio processo (codice " + std::to_string(e.code().value()) + ")");
    return false;
  }

  SetRunning(true);
  DoLog("Comando: " + BuildCommandLine(AExePath, AModelPath, AConfig));
  return true;
}

void TLlamaProcess::Stop() {
  if (!FReaderThread && !FChild) return;
  CleanupProcess();
  SetRunning(false);
  DoLog("Server fermato.");
}

bool TLlamaProcess::IsRunning() {
  if (!FRunning || !FChild) return false;
  if (FChild->IsAlive()) return true;
  FLastExit = FChild->Exit();
  SetRunning(false);
  return false;
}

void TLlamaProcess::DoLog(const std::string& ALine) {
  if (FOnLog) FOnLog(*this, ALine);
}

void TLlamaProcess::HandleReaderLine(TLlamaProcess& /*Sender*/, const std::string& ALine) {
  FLastLines.Add(ALine);
  DoLog(ALine);
}

void TLlamaProcess::SetRunning(bool AValue) {
  if (AValue == FRunning) return;
  FRunning = AValue;
  if (FOnStateChange) FOnStateChange(*this, AValue);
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
