/*
 * Turns failures around the server into Italian messages for the user: a port check, a failed
 * spawn and a server that exited. RecogniseExitCause lowers the last output lines once and matches
 * them against a priority table of known engine messages. ExplainServerExit adds guesses from
 * signals and from the loading phase on top of that. It then builds a report holding a summary,
 * CauseText's advice and the raw lines, which TExitReport::Text joins for display.
 */
#include "server/uServerDiagnosis.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "core/uText.h"

namespace {

const char* const kReinstall = "Reinstallare il motore da \"Scarica Moduli...\".";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

struct TCausePatterns {
  TExitCause Cause;
  // Lower-case fragments of llama.cpp's (and the dynamic loader's) own messages.
  std::initializer_list<const char*> Fragments;
};

// In order of priority: the first cause with a fragment in any line wins. Memory comes
// before the model load because a failed allocation ends in "failed to load model" too.
const TCausePatterns kCauseTable[] = {
    {TExitCause::PortInUse, {"couldn't bind http server socket"}},
    {TExitCause::MissingLibrary, {"error while loading shared libraries"}},
    {TExitCause::UnknownOption,
     {"error: invalid argument", "unknown argument", "error while handling argument",
      "invalid parameter for argument"}},
    {TExitCause::OutOfMemory,
     {"cudamalloc failed", "out of memory", "erroroutofdevicememory", "out of device memory",
      "failed to allocate", "unable to allocate", "std::bad_alloc"}},
    {TExitCause::ModelLoad,
     {"failed to load model", "error loading model", "model loading error", "gguf_init_from_file"}},
};

// "error while loading shared libraries: libggml.so: cannot open..." -> "libggml.so".
std::string LibraryName(const std::string& line) {
  // The offset is found in a lowered copy but used to cut the original line, so the name keeps its
  // case; this relies on lowering keeping the length. With no colon after the marker, the rest of
  // the line is the name.
  const std::string marker = "shared libraries: ";
  const std::size_t at = ToLowerAscii(line).find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  const std::size_t to = line.find(':', from);
  return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Unknown gives an empty text, which ExplainServerExit takes as no advice paragraph. Only
// MissingLibrary reads the matched line.
std::string CauseText(TExitCause cause, const std::string& matchedLine) {
  switch (cause) {
    case TExitCause::PortInUse:
      return "Il server non ha potuto aprire la porta: è già in uso da un altro programma "
             "(forse un altro server ancora attivo), oppure l'host non è un indirizzo di "
             "questo computer. Scegliere un'altra porta o chiudere il programma che la usa.";
    case TExitCause::MissingLibrary: {
      const std::string name = LibraryName(matchedLine);
      return "Manca una libreria condivisa richiesta dal motore" +
             (name.empty() ? std::string() : " (" + name + ")") + ". " + kReinstall +
             " Per CUDA e Vulkan servono anche i driver della scheda video.";
    }
    case TExitCause::UnknownOption:
      return "Il motore non accetta un'opzione della riga di comando o il suo valore: "
             "probabilmente è una versione troppo vecchia. Aggiornare il motore da "
             "\"Scarica Moduli...\" e controllare i parametri.";
    case TExitCause::OutOfMemory:
      return "Memoria insufficiente per il modello. Ridurre GPU Layers o Context Size (oppure "
             "sceglierli Auto), o usare un modello più piccolo o con una quantizzazione più "
             "leggera.";
    case TExitCause::ModelLoad:
      return "Il modello non è stato caricato: il file può essere incompleto o danneggiato, "
             "oppure non è supportato da questa versione del motore. Scaricare di nuovo il "
             "modello o aggiornare il motore.";
    case TExitCause::BadCpu:
      return "Il motore usa istruzioni che questo processore non ha. Installare un motore "
             "adatto a questo processore (ad esempio il backend CPU).";
    case TExitCause::Killed:
      return "Il processo è stato terminato forzatamente, di solito dal sistema per mancanza "
             "di memoria. Ridurre Context Size o GPU Layers, o usare un modello più piccolo.";
    case TExitCause::Unknown: break;
  }
  return {};
}

// Names only the signals listed here; any other number gives nullptr, and the summary then shows
// the number alone.
const char* SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

}  // namespace

// Free gives an empty text, meaning nothing to report. Failed is worded as a range error only for
// EINVAL with a port outside 1 to 65535. For example, port 70000 with EINVAL gets the range
// advice, while port 8080 with EINVAL gets the generic message with the code.
std::string PortCheckMessage(const TPortCheck& check, const std::string& host, int32_t portNumber) {
  const std::string port = std::to_string(portNumber);
  switch (check.Status) {
    case TPortStatus::Free: return {};
    case TPortStatus::Taken: return "La porta " + port + " è già in uso da un altro programma.";
    case TPortStatus::HostNotFound:
      return "L'host " + Quoted(host) +
             " non è stato trovato: controllare il campo Host (ad esempio 127.0.0.1).";
    case TPortStatus::HostNotLocal:
      return "L'indirizzo " + Quoted(host) +
             " non appartiene a questo computer: il server può ascoltare solo su un suo "
             "indirizzo (ad esempio 127.0.0.1, o 0.0.0.0 per tutta la rete).";
    case TPortStatus::NoPermission:
      return "La porta " + port +
             " richiede i privilegi di amministratore: scegliere una porta da 1024 in su.";
    case TPortStatus::Failed:
      if (check.ErrorCode == EINVAL && (portNumber < 1 || portNumber > 65535))
        return "La porta " + port + " non è valida: scegliere una porta da 1 a 65535.";
      return "Impossibile verificare la porta " + port + " su " + Quoted(host) + " (codice " +
             std::to_string(check.ErrorCode) + ").";
  }
  return {};
}

std::string PortTakenQuestion(int32_t port, int32_t nextFree) {
  return "La porta " + std::to_string(port) +
         " è già in uso da un altro programma.\n\nUsare la porta libera " +
         std::to_string(nextFree) + "?";
}

// Maps the errno of a failed spawn to advice. EACCES and EPERM share one text, as do ELIBACC and
// ELIBBAD, and ENOMEM and EAGAIN. Any other code is shown as a number after the quoted path.
std::string SpawnFailureMessage(int errorCode, const std::string& exePath) {
  const std::string prefix = "Impossibile avviare il server: ";
  const std::string exe = Quoted(exePath);
  switch (errorCode) {
    case ENOENT:
      return prefix + "il programma " + exe +
             " non è stato trovato, oppure manca il caricatore di sistema che richiede (un "
             "motore per un altro sistema o processore). " +
             kReinstall;
    case EACCES:
    case EPERM:
      return prefix + "il programma " + exe +
             " non ha il permesso di esecuzione, o si trova in una cartella da cui non si "
             "possono eseguire programmi. " +
             kReinstall + " In alternativa renderlo eseguibile (chmod +x).";
    case ENOEXEC:
      return prefix + "il file " + exe +
             " non è un programma eseguibile per questo sistema. Installare il motore per Linux "
             "e per questo processore da \"Scarica Moduli...\".";
    case ELIBACC:
    case ELIBBAD:
      return prefix + "manca una libreria condivisa richiesta da " + exe + ", o è danneggiata. " +
             kReinstall;
    case ETXTBSY:
      return prefix + "il file " + exe +
             " è ancora aperto in scrittura (forse un'installazione in corso). Riprovare tra "
             "poco.";
    case ENOMEM:
    case EAGAIN:
      return prefix + "risorse di sistema insufficienti (codice " + std::to_string(errorCode) +
             "). Chiudere altri programmi e riprovare.";
    default: return prefix + exe + " (codice " + std::to_string(errorCode) + ").";
  }
}

// The table is the outer loop, so priority beats position: a port line late in the output wins
// over a memory line early in it. Within one cause the earliest matching line is taken. The line
// handed back is the original, not the lowered copy, and it is cleared when nothing matches.
TExitCause RecogniseExitCause(const std::vector<std::string>& lastLines, std::string* matchedLine) {
  std::vector<std::string> lower;
  lower.reserve(lastLines.size());
  // Each line is lowered once, up front, rather than once per fragment; the table's fragments are
  // already lower-case.
  for (const auto& line : lastLines) lower.push_back(ToLowerAscii(line));
  for (const auto& entry : kCauseTable) {
    for (std::size_t i = 0; i < lower.size(); ++i) {
      for (const char* fragment : entry.Fragments) {
        if (lower[i].find(fragment) != std::string::npos) {
          if (matchedLine) *matchedLine = lastLines[i];
          return entry.Cause;
        }
      }
    }
  }
  if (matchedLine) matchedLine->clear();
  return TExitCause::Unknown;
}

std::string TExitReport::Text() const {
  return Summary + "\n\nUltime righe dell'output:\n" + Details;
}

TExitReport ExplainServerExit(const TServerExit& exit, const std::vector<std::string>& lastLines,
                              bool whileLoading) {
  TExitReport report;
  report.Cause = RecogniseExitCause(lastLines, &report.MatchedLine);
  // Only a signaled exit with no recognised line can become BadCpu or Killed; a matched line
  // always wins over the signal.
  if (report.Cause == TExitCause::Unknown && exit.Signaled) {
    // Without a line to go by, two signals still say what happened.
    if (exit.Code == SIGILL) report.Cause = TExitCause::BadCpu;
    if (exit.Code == SIGKILL) report.Cause = TExitCause::Killed;
  }
  // The engine reports a bad model from another thread and aborts: its error lines often
  // never reach the pipe. What is known still says it: it ended while loading the model.
  const bool clean = !exit.Signaled && exit.Code == 0;
  // The guess needs an exit that is not clean, during loading, and either a crash signal or a
  // loading line. For example, SIGABRT while loading with no matching line gives ModelLoad with an
  // empty MatchedLine. A plain exit with code 0 never gets here.
  if (report.Cause == TExitCause::Unknown && whileLoading && !clean) {
    const bool crashed =
        exit.Signaled && (exit.Code == SIGABRT || exit.Code == SIGSEGV || exit.Code == SIGBUS);
    std::string loadingLine;
    // Scans from the newest line and stops at the first one that mentions loading, so the latest
    // such line is kept.
    for (auto line = lastLines.rbegin(); line != lastLines.rend() && loadingLine.empty(); ++line) {
      const std::string lower = ToLowerAscii(*line);
      if (lower.find("loading model") != std::string::npos ||
          lower.find("load_model") != std::string::npos ||
          lower.find("llama_model_load") != std::string::npos)
        loadingLine = *line;
    }
    if (crashed || !loadingLine.empty()) {
      report.Cause = TExitCause::ModelLoad;
      report.MatchedLine = loadingLine;
    }
  }

  // Code holds the signal number for a signaled exit and the exit code otherwise, so the same
  // field is read two ways here.
  if (exit.Signaled) {
    report.Summary = "Il server è stato terminato dal segnale " + std::to_string(exit.Code);
    if (const char* name = SignalName(exit.Code)) report.Summary += std::string(" (") + name + ")";
    report.Summary += ".";
  } else {
    report.Summary =
        "Il server si è arrestato con il codice di uscita " + std::to_string(exit.Code) + ".";
  }
  const std::string cause = CauseText(report.Cause, report.MatchedLine);
  if (!cause.empty()) report.Summary += "\n\n" + cause;

  // Details keep every line in order, joined by newlines. An empty output gets a placeholder, so
  // the section under the heading is never blank.
  if (lastLines.empty()) {
    report.Details = "(nessun output)";
  } else {
    for (std::size_t i = 0; i < lastLines.size(); ++i) {
      if (i > 0) report.Details += '\n';
      report.Details += lastLines[i];
    }
  }
  return report;
}
