#pragma once
// What the server is doing, as the status line and the window title show it, and how
// often the window should probe /health. Pure: the window feeds it the events it sees.
//
//   Idle/Stopped --StartRequested--> Starting "Avvio..."
//   Starting --Spawned--> Loading "Caricamento del modello..."
//   Starting --StartFailed--> Stopped "Arrestato"
//   Loading --HealthAnswered(true)--> Ready "Pronto: http://host:port/"
//   Starting/Loading/Ready --Exited--> Stopped "Arrestato" (asked for, or code 0)
//                                   or Failed "Terminato con errore (codice N)"

#include <chrono>
#include <cstdint>
#include <string>

#include "server/uServerDiagnosis.h"

enum class TServerPhase { Idle, Starting, Loading, Ready, Stopped, Failed };

// The address a browser can open for a server listening on `host`: a wildcard host is
// reached through loopback, an IPv6 literal goes in brackets. Ends with "/".
std::string ServerAddress(const std::string& host, int32_t port);

class TServerState {
 public:
  // Probe cadence: fast while waiting for the first 200, so "Pronto" follows the server's
  // own readiness closely; the usual pace otherwise (the exit check goes on).
  static constexpr std::chrono::milliseconds kFastProbe{100};
  static constexpr std::chrono::milliseconds kSlowProbe{1000};

  // The user pressed start: the checks and the spawn follow.
  void StartRequested(const std::string& host, int32_t port);
  // The child is running.
  void Spawned();
  // The start was refused (checks, spawn): nothing runs.
  void StartFailed();
  // A /health probe came back. Only a 200 (true) changes the state.
  void HealthAnswered(bool ok);
  // The child ended. `requested`: the user asked for it (stop, close). Returns whether
  // the end must be explained to the user: every end that was not asked for.
  bool Exited(const TServerExit& exit, bool requested);

  TServerPhase Phase() const { return FPhase; }
  // Whether a server process is (believed) running.
  bool IsActive() const;
  // The status line: "Server non avviato" (nothing ran yet), "Avvio...", "Caricamento del
  // modello...", "Pronto: http://h:p/", "Arrestato", "Terminato con errore (codice N)" / "(segnale
  // N)".
  std::string StatusText() const;
  // "Tovimere" while nothing ever ran, else "Tovimere - " + StatusText().
  std::string WindowTitle() const;
  // The address of the ready server ("" in other phases).
  std::string Address() const;

  // Whether the window should probe /health now: while the child runs and has not yet
  // answered 200.
  bool WantsHealthProbe() const;
  // The interval of the window's timer in the current phase.
  std::chrono::milliseconds ProbeInterval() const;

 private:
  TServerPhase FPhase = TServerPhase::Idle;
  std::string FHost;
  int32_t FPort = 0;
  TServerExit FExit;
};
