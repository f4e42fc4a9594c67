/*
 * Implements the state machine the header draws: each event method moves FPhase only out of the
 * phases where that event fits, so a late or repeated event leaves the state alone. The status
 * text, the address and the probe cadence are all read off the current phase, and Exited keeps the
 * exit so a failed status can show its code.
 */
#include "server/uServerState.h"

std::string ServerAddress(const std::string& listenHost, int32_t port) {
  std::string host = listenHost;
  if (host.empty() || host == "0.0.0.0")
    host = "127.0.0.1";
  else if (host == "::" || host == "[::]")
    host = "::1";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/";
}

void TServerState::StartRequested(const std::string& host, int32_t port) {
  FHost = host;
  FPort = port;
  // The previous run's exit is cleared so a new run never shows an old code.
  FExit = {};
  FPhase = TServerPhase::Starting;
}

void TServerState::Spawned() {
  if (FPhase == TServerPhase::Starting) FPhase = TServerPhase::Loading;
}

void TServerState::StartFailed() {
  if (FPhase == TServerPhase::Starting) FPhase = TServerPhase::Stopped;
}

void TServerState::HealthAnswered(bool ok) {
  // A late answer of a probe sent before the end of a run changes nothing.
  if (ok && FPhase == TServerPhase::Loading) FPhase = TServerPhase::Ready;
}

bool TServerState::Exited(const TServerExit& exit, bool requested) {
  // Returns false when nothing was active, so a second exit report, or one after StartFailed,
  // neither changes the phase nor asks for an explanation.
  if (!IsActive()) return false;
  FExit = exit;
  const bool clean = !exit.Signaled && exit.Code == 0;
  // An end that was asked for is Stopped even with a nonzero code; an unasked end with code 0 is
  // Stopped but still returns true.
  FPhase = (requested || clean) ? TServerPhase::Stopped : TServerPhase::Failed;
  return !requested;
}

bool TServerState::IsActive() const {
  return FPhase == TServerPhase::Starting || FPhase == TServerPhase::Loading ||
         FPhase == TServerPhase::Ready;
}

std::string TServerState::StatusText() const {
  switch (FPhase) {
    case TServerPhase::Starting: return "Avvio...";
    case TServerPhase::Loading: return "Caricamento del modello...";
    case TServerPhase::Ready: return "Pronto: " + Address();
    // Before anything ran there is nothing stopped.
    case TServerPhase::Idle: return "Server non avviato";
    case TServerPhase::Stopped: return "Arrestato";
    case TServerPhase::Failed:
      return std::string("Terminato con errore (") + (FExit.Signaled ? "segnale " : "codice ") +
             std::to_string(FExit.Code) + ")";
  }
  return {};
}

std::string TServerState::WindowTitle() const {
  if (FPhase == TServerPhase::Idle) return "Tovimere";
  return "Tovimere - " + StatusText();
}

std::string TServerState::Address() const {
  return FPhase == TServerPhase::Ready ? ServerAddress(FHost, FPort) : std::string();
}

bool TServerState::WantsHealthProbe() const { return FPhase == TServerPhase::Loading; }

std::chrono::milliseconds TServerState::ProbeInterval() const {
  // Starting gets the fast pace too, although WantsHealthProbe is false there.
  const bool waiting = FPhase == TServerPhase::Starting || FPhase == TServerPhase::Loading;
  return waiting ? kFastProbe : kSlowProbe;
}
