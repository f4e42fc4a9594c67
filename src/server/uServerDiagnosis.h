#pragma once
// Why a server start failed or a running server ended, in Italian, with what to do:
// the port check before a start, a refused spawn, and an exit recognised from the
// server's last lines of output.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/uPortCheck.h"
#include "platform/uProcess.h"

// ---- Port check ----

// The message for a port check that is not Free, e.g. "La porta 8080 è già in uso da un
// altro programma."; empty for Free.
std::string PortCheckMessage(const TPortCheck& check, const std::string& host, int32_t port);
// The Yes/No question that offers `nextFree` instead of the taken `port`.
std::string PortTakenQuestion(int32_t port, int32_t nextFree);

// ---- A refused spawn ----

// The message for a server that could not be started: `errorCode` is the errno of the
// failed exec (ENOENT, EACCES, ENOEXEC, ELIBACC...).
std::string SpawnFailureMessage(int errorCode, const std::string& exePath);

// ---- An exit ----

// How the server process ended: an exit code, or the signal that killed it.
using TServerExit = TProcessExit;

// The causes recognised in the output, by a table of patterns.
enum class TExitCause {
  Unknown,
  PortInUse,       // couldn't bind HTTP server socket
  MissingLibrary,  // the dynamic loader could not find a shared library
  UnknownOption,   // the engine refused an option of the command line
  OutOfMemory,     // an allocation (host, CUDA, Vulkan) failed
  ModelLoad,       // the model file could not be loaded
  BadCpu,          // killed by SIGILL: the build needs instructions this processor lacks
  Killed,          // killed by SIGKILL not asked for: most often the system out of memory
};

struct TExitReport {
  TExitCause Cause = TExitCause::Unknown;
  // The line of output the cause was recognised in (empty when none was).
  std::string MatchedLine;
  // "Il server si è arrestato con il codice di uscita 1." and, when recognised, the cause
  // with what to do.
  std::string Summary;
  // The last lines of output, one per line ("(nessun output)" when there were none).
  std::string Details;
  // Summary, then "Ultime righe dell'output:" and Details.
  std::string Text() const;
};

// Recognises the cause in `lastLines` (oldest first); the table is tried in order of
// priority, so an allocation failure that makes the model load fail reads as memory.
TExitCause RecogniseExitCause(const std::vector<std::string>& lastLines,
                              std::string* matchedLine = nullptr);
// The report for a server that ended by itself. `whileLoading`: it ended before it ever
// answered as ready; a crash then, while the model was being read, is the model's fault
// even when the engine's own error lines were lost.
TExitReport ExplainServerExit(const TServerExit& exit, const std::vector<std::string>& lastLines,
                              bool whileLoading = false);
