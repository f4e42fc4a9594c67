#pragma once
// The one controller of the llama.cpp server child: start, output capture, exit
// detection, stop, and the /health probe. All public operations run on the UI thread,
// and both events are raised on it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uBackend.h"
#include "core/uLastLines.h"
#include "platform/uProcess.h"
#include "server/uServerPlan.h"

class TLlamaProcess;

using TLogLineEvent = std::function<void(TLlamaProcess& sender, const std::string& line)>;
using TStateChangeEvent = std::function<void(TLlamaProcess& sender, bool running)>;

// Cuts a byte stream into lines at LF. A line longer than `maxLine` bytes is handed on
// in pieces of at most that many bytes (a UTF-8 character is not split when it can be
// kept whole), so what is held stays bounded whatever the child writes.
class TOutputLineCutter {
 public:
  static constexpr std::size_t kMaxLine = 1024 * 1024;
  // One line or piece, without its LF; `lineEnds` is false for a piece that the rest
  // of its line follows.
  using TEmit = std::function<void(const char* data, std::size_t size, bool lineEnds)>;

  explicit TOutputLineCutter(std::size_t maxLine = kMaxLine) : FMaxLine(maxLine) {}
  void Feed(const char* data, std::size_t size, const TEmit& emit);
  // The end of the stream: what is held, if anything, is the last line.
  void Finish(const TEmit& emit);

 private:
  std::size_t FMaxLine;
  std::vector<char> FBuffer;  // grows by doubling up to about a piece and a write
  std::size_t FHeld = 0;
};

// Reads the child's output pipe on its own thread, cuts it into lines and hands the UI
// thread one queue entry per read carrying all the lines of that read; there each line
// reaches `onLine`, in order, with `owner` as sender. The bytes of lines not yet
// delivered are limited: past the limit the reader waits for the UI, and the child,
// once the pipe is full, for the reader.
class TLlamaOutputReaderThread {
 public:
  // Starts reading at once. `output` is not owned: the caller closes it after Shutdown.
  TLlamaOutputReaderThread(TOutputPipe& output, TLlamaProcess& owner, TLogLineEvent onLine);
  TLlamaOutputReaderThread(const TLlamaOutputReaderThread&) = delete;
  TLlamaOutputReaderThread& operator=(const TLlamaOutputReaderThread&) = delete;
  // Shuts the thread down if that has not happened yet.
  ~TLlamaOutputReaderThread();

  // On the UI thread: stops the reader (what is already in the pipe is still read),
  // joins it, and runs every pending UI procedure, so each line it produced has
  // reached `onLine` before this returns (also when called from `onLine` itself).
  void Shutdown();

 private:
  // Lines as one text and where each ends: no allocation per line on either thread.
  struct TLineBatch {
    std::string Text;
    std::vector<std::size_t> Ends;  // one past each line's last byte in Text
    void Add(const char* data, std::size_t count, bool lineEnds);
    // Takes the lines of `other` after these, leaving `other` empty.
    void Append(TLineBatch& other);
    // A line costs its end offset as well as its bytes, so a flood of empty lines is
    // bounded too.
    static constexpr std::size_t kLineOverhead = sizeof(std::size_t);
    std::size_t Cost() const { return Text.size() + Ends.size() * kLineOverhead; }
    void Clear() {
      Text.clear();
      Ends.clear();
    }
  };
  struct TLineTarget;
  void Execute();
  void EmitLine(const char* data, std::size_t count, bool lineEnds);
  // Hands the lines cut since the last hand-off to the UI thread as one entry.
  void PostLines();

  TOutputPipe& FOutput;
  std::shared_ptr<TLineTarget> FTarget;  // shared with the posted line items
  // Reader thread only: the lines of the current read, not yet handed on.
  TLineBatch FBatch;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};

class TLlamaProcess {
 public:
  TLlamaProcess() = default;
  TLlamaProcess(const TLlamaProcess&) = delete;
  TLlamaProcess& operator=(const TLlamaProcess&) = delete;
  // Behaves as Stop (remaining lines, OnStateChange(false), "Server fermato.").
  ~TLlamaProcess();

  // The command line as shown in the log:
  // "<exe>" -m "<model>" -c N -t N -ngl N --metrics -b N --temp T --top-k N --top-p P
  // --host H --port N
  // (Auto context: "-c 0"; Auto GPU layers: no "-ngl").
  // followed by --api-key-file "<file>" when a key is required (the key itself never
  // appears) and --mmproj "<projector>" when the model has a vision projector.
  static std::string BuildCommandLine(const TServerPlan& plan);
  // The argument vector the child is actually started with (same items, unquoted).
  static std::vector<std::string> BuildArguments(const TServerPlan& plan);

  // Starts the server; false (with a message through OnLog, or silently when a server
  // is already running) when it could not be started.
  bool Start(const TServerPlan& plan);
  // Starts another program of the engine (argv[0] its path) the same way: output read,
  // death with this program, `commandLine` logged. The RPC worker ignores SIGPIPE.
  bool StartProgram(std::vector<std::string> argv, const std::string& commandLine,
                    bool ignoreBrokenPipe = false);
  // The line Stop logs ("Server fermato." unless a program of another kind is run).
  void SetStoppedLine(std::string line) { FStoppedLine = std::move(line); }
  // Ends and releases the child, if any.
  void Stop();
  // For a child seen to end by itself: takes what is still in its pipe and releases it,
  // without a line of its own (the caller says how it ended).
  void ReleaseEnded();
  // Whether the child is still alive; an exit it notices raises OnStateChange(false).
  bool IsRunning();
  // The child's process id; 0 when there is none.
  int64_t ProcessId() const { return FChild ? FChild->Id() : 0; }

  // Why the last Start returned false, in Italian with what to do; empty when it did not
  // fail or a server was already running.
  const std::string& StartError() const { return FStartError; }
  // How the last child ended, once it has been seen to end (nothing while it runs).
  const std::optional<TProcessExit>& LastExit() const { return FLastExit; }
  // The last lines the server itself printed in its current (or last) run, oldest first.
  std::vector<std::string> LastOutputLines() const { return FLastLines.Lines(); }

  const TLogLineEvent& OnLog() const { return FOnLog; }
  void SetOnLog(TLogLineEvent event) { FOnLog = std::move(event); }
  const TStateChangeEvent& OnStateChange() const { return FOnStateChange; }
  void SetOnStateChange(TStateChangeEvent event) { FOnStateChange = std::move(event); }

 private:
  // Clears the last run's traces; false while a child runs.
  bool PrepareStart();
  void DoLog(const std::string& line);
  void HandleReaderLine(TLlamaProcess& sender, const std::string& line);
  void SetRunning(bool value);
  void CleanupProcess();

  std::optional<TChildProcess> FChild;  // the child, until released
  std::unique_ptr<TLlamaOutputReaderThread> FReaderThread;
  bool FRunning = false;
  TLogLineEvent FOnLog;
  TStateChangeEvent FOnStateChange;
  std::string FStartError;
  std::string FStoppedLine = "Server fermato.";
  std::optional<TProcessExit> FLastExit;
  TLastLines FLastLines;  // the server's own lines, to explain an exit
};
