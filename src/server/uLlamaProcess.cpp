#include "server/uLlamaProcess.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/uAppConfig.h"
#include "core/uNumberFormat.h"
#include "platform/uPaths.h"
#include "platform/uUiQueue.h"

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

// Length of the valid UTF-8 sequence at `p` (at most `n` bytes), or 0 when the bytes
// there are not one. On 0, `bad` is the length of the maximal ill-formed prefix that
// one replacement character stands for.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n, std::size_t& bad) {
  unsigned char c = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = i < n ? p[i] : 0;
    bool ok = i < n && (i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF));
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return len;
}

// The bytes as UTF-8 text; each ill-formed sequence becomes U+FFFD.
std::string DecodeUtf8(const char* data, std::size_t size) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII runs are copied in one go.
    std::size_t run = i;
    while (run < size && p[run] < 0x80) ++run;
    out.append(data + i, run - i);
    i = run;
    if (i >= size) break;
    std::size_t bad = 0;
    std::size_t len = Utf8SequenceLength(p + i, size - i, bad);
    if (len > 0) {
      out.append(data + i, len);
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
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
// Bytes of lines posted but not yet delivered, past which the reader waits for the UI.
constexpr std::size_t kMaxPendingBytes = 4 * TOutputLineCutter::kMaxLine;
}  // namespace

// What a posted line needs when it runs; shared by the items, so a handler that stops
// the server (and frees the reader) does not pull the callable from under itself. The
// wake descriptor lives as long as the last item that may use it.
struct TLlamaOutputReaderThread::TLineTarget {
  TLlamaProcess* Owner;
  TLogLineEvent OnLine;
  int WakeFd = -1;
  std::atomic<std::size_t> PendingBytes{0};
  std::atomic<bool> ReaderWaiting{false};

  TLineTarget(TLlamaProcess* owner, TLogLineEvent onLine)
      : Owner(owner), OnLine(std::move(onLine)) {}
  TLineTarget(const TLineTarget&) = delete;
  TLineTarget& operator=(const TLineTarget&) = delete;
  ~TLineTarget() {
    if (WakeFd >= 0) ::close(WakeFd);
  }

  void Wake() const {
    uint64_t one = 1;
    ssize_t ignored = ::write(WakeFd, &one, sizeof one);
    (void)ignored;
  }

  // On the UI thread, as a line is delivered.
  void Delivered(std::size_t bytes) {
    PendingBytes.fetch_sub(bytes);
    if (ReaderWaiting.exchange(false)) Wake();
  }
};

TLlamaOutputReaderThread::TLlamaOutputReaderThread(int AReadPipe, TLlamaProcess& AOwner,
                                                   TLogLineEvent AOnLine)
    : FReadPipe(AReadPipe), FTarget(std::make_shared<TLineTarget>(&AOwner, std::move(AOnLine))) {
  FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  FTarget->WakeFd = FWakeFd;
  FThread = std::thread([this] { Execute(); });
}

TLlamaOutputReaderThread::~TLlamaOutputReaderThread() { Shutdown(); }

void TLlamaOutputReaderThread::Shutdown() {
  if (!FThread.joinable()) return;
  FTerminated.store(true);
  FTarget->Wake();
  FThread.join();
  RunPendingUi();
}

void TLlamaOutputReaderThread::Execute() {
  std::array<char, kReadChunk> chunk;
  TOutputLineCutter cutter;
  const TOutputLineCutter::TEmit emit = [this](const char* data, std::size_t size, bool lineEnds) {
    EmitLine(data, size, lineEnds);
  };
  std::optional<std::chrono::steady_clock::time_point> drainUntil;

  for (;;) {
    std::array<pollfd, 2> fds = {{{FReadPipe, POLLIN, 0}, {FWakeFd, POLLIN, 0}}};
    int timeout = -1;
    nfds_t count = 2;
    pollfd* first = fds.data();
    if (FTerminated.load()) {
      // Stopping: take only what is ready now.
      auto now = std::chrono::steady_clock::now();
      if (!drainUntil)
        drainUntil = now + kDrainLimit;
      else if (now >= *drainUntil)
        break;
      timeout = 0;
      count = 1;
    } else if (FTarget->PendingBytes.load() > kMaxPendingBytes) {
      // The UI is behind: wait for it (or for Shutdown) without reading.
      FTarget->ReaderWaiting.store(true);
      if (FTarget->PendingBytes.load() > kMaxPendingBytes) {
        first = &fds[1];
        count = 1;
      } else {
        FTarget->ReaderWaiting.store(false);
      }
    }
    int ready = ::poll(first, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t value;
      ssize_t ignored = ::read(FWakeFd, &value, sizeof value);  // re-armed by the next wake
      (void)ignored;
    }
    if (first != fds.data() || fds[0].revents == 0) {
      if (FTerminated.load() && count == 1 && first == fds.data()) break;  // nothing left
      continue;  // woken: the flag and the backlog are seen at the top
    }
    ssize_t got = ::read(FReadPipe, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output (or a broken pipe): the normal end
    cutter.Feed(chunk.data(), static_cast<std::size_t>(got), emit);
  }
  cutter.Finish(emit);
}

void TLlamaOutputReaderThread::EmitLine(const char* AData, std::size_t ACount, bool ALineEnds) {
  if (!FTarget->OnLine) return;
  std::string line = DecodeUtf8(AData, ACount);
  // The CR of a CR LF ending; a piece of a longer line keeps what it has.
  if (ALineEnds)
    while (!line.empty() && line.back() == '\r') line.pop_back();
  const std::size_t bytes = line.size();
  FTarget->PendingBytes.fetch_add(bytes);
  PostToUi([target = FTarget, line = std::move(line), bytes] {
    target->Delivered(bytes);
    target->OnLine(*target->Owner, line);
  });
}

// ---------------------------------------------------------------------------------------
// TLlamaProcess

TLlamaProcess::~TLlamaProcess() { Stop(); }

std::string TLlamaProcess::BuildCommandLine(const std::string& AExePath,
                                            const std::string& AModelPath,
                                            const TAppConfig& AConfig) {
  std::string s;
  s.reserve(AExePath.size() + AModelPath.size() + AConfig.Host.size() + 128);
  s += '"' + AExePath + "\" -m \"" + AModelPath + '"';
  s += " -c " + std::to_string(AConfig.ContextSize);
  s += " -t " + std::to_string(AConfig.Threads);
  s += " -ngl " + std::to_string(AConfig.GpuLayers);
  s += " -b " + std::to_string(AConfig.BatchSize);
  s += " --temp " + FormatForCommandLine(AConfig.Temperature);
  s += " --top-k " + std::to_string(AConfig.TopK);
  s += " --top-p " + FormatForCommandLine(AConfig.TopP);
  s += " --host " + AConfig.Host;
  s += " --port " + std::to_string(AConfig.Port);
  return s;
}

std::vector<std::string> TLlamaProcess::BuildArguments(const std::string& AExePath,
                                                       const std::string& AModelPath,
                                                       const TAppConfig& AConfig) {
  return {AExePath,
          "-m",
          AModelPath,
          "-c",
          std::to_string(AConfig.ContextSize),
          "-t",
          std::to_string(AConfig.Threads),
          "-ngl",
          std::to_string(AConfig.GpuLayers),
          "-b",
          std::to_string(AConfig.BatchSize),
          "--temp",
          FormatForCommandLine(AConfig.Temperature),
          "--top-k",
          std::to_string(AConfig.TopK),
          "--top-p",
          FormatForCommandLine(AConfig.TopP),
          "--host",
          AConfig.Host,
          "--port",
          std::to_string(AConfig.Port)};
}

bool TLlamaProcess::Start(const std::string& AExePath, const std::string& AModelPath,
                          const TAppConfig& AConfig) {
  if (IsRunning()) return false;
  if (FReaderThread || FChild) CleanupProcess();  // leftovers of a child that ended by itself

  if (!FileExists(AExePath)) {
    DoLog("Errore: eseguibile non trovato: " + AExePath);
    return false;
  }
  if (!FileExists(AModelPath)) {
    DoLog("Errore: modello non trovato: " + AModelPath);
    return false;
  }

  TSpawnRequest request;
  request.Argv = BuildArguments(AExePath, AModelPath, AConfig);
  // A bare name means the file checked above, never one found on PATH.
  if (AExePath.find(kPathDelim) == std::string::npos) request.Argv[0] = "./" + AExePath;
  request.WorkDir = ExtractFilePath(AExePath);
  request.DieWithParent = true;

  int errorCode = 0;
  TSpawnStage stage = TSpawnStage::Start;
  auto child = TChildProcess::Spawn(request, errorCode, &stage);
  if (!child) {
    if (stage == TSpawnStage::Pipe)
      DoLog("Errore: impossibile creare la pipe di output.");
    else
      DoLog("Errore avvio processo (codice " + std::to_string(errorCode) + ")");
    return false;
  }
  FChild = std::move(*child);

  try {
    FReaderThread = std::make_unique<TLlamaOutputReaderThread>(
        FChild->ReadFd(), *this, [this](TLlamaProcess& Sender, const std::string& ALine) {
          HandleReaderLine(Sender, ALine);
        });
  } catch (const std::system_error& e) {
    // Without a reader the child would block on a full pipe: do not keep it.
    CleanupProcess();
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
  SetRunning(false);
  return false;
}

void TLlamaProcess::DoLog(const std::string& ALine) {
  if (FOnLog) FOnLog(*this, ALine);
}

void TLlamaProcess::HandleReaderLine(TLlamaProcess& /*Sender*/, const std::string& ALine) {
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
  }
  if (reader) {
    reader->Shutdown();
    reader.reset();
  }
  if (child) {
    child->CloseReadFd();
    child.reset();  // reaps a child the wait above did not see go
  }
}
