#include "server/uServerState.h"

std::string ServerAddress(const std::string& AHost, int32_t APort) {
  std::string host = AHost;
  if (host.empty() || host == "0.0.0.0")
    host = "127.0.0.1";
  else if (host == "::" || host == "[::]")
    host = "::1";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(APort) + "/";
}

void TServerState::StartRequested(const std::string& AHost, int32_t APort) {
  FHost = AHost;
  FPort = APort;
  FExit = {};
  FPhase = TServerPhase::Starting;
}

void TServerState::Spawned() {
  if (FPhase == TServerPhase::Starting) FPhase = TServerPhase::Loading;
}

void TServerState::StartFailed() {
  if (FPhase == TServerPhase::Starting) FPhase = TServerPhase::Stopped;
}

void TServerState::HealthAnswered(bool AOk) {
  // A late answer of a probe sent before the end of a run changes nothing.
  if (AOk && FPhase == TServerPhase::Loading) FPhase = TServerPhase::Ready;
}

bool TServerState::Exited(const TServerExit& AExit, bool ARequested) {
  if (!IsActive()) return false;
  FExit = AExit;
  const bool clean = !AExit.Signaled && AExit.Code == 0;
  FPhase = (ARequested || clean) ? TServerPhase::Stopped : TServerPhase::Failed;
  return !ARequested;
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
    case TServerPhase::Idle:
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
  const bool waiting = FPhase == TServerPhase::Starting || FPhase == TServerPhase::Loading;
  return waiting ? kFastProbe : kSlowProbe;
}
