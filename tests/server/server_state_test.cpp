#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "server/uServerState.h"

namespace {

using namespace std::chrono_literals;

// One event fed to the state, and what the window shows afterwards.
struct TStep {
  const char* Event;
  std::function<void(TServerState&)> Apply;
  TServerPhase Phase;
  const char* Status;
  bool Probe;
  std::chrono::milliseconds Interval;
};

const auto kStart = [](TServerState& s) { s.StartRequested("127.0.0.1", 8080); };
const auto kSpawned = [](TServerState& s) { s.Spawned(); };
const auto kNotYet = [](TServerState& s) { s.HealthAnswered(false); };
const auto kHealthy = [](TServerState& s) { s.HealthAnswered(true); };
const auto kStopped = [](TServerState& s) { s.Exited({true, SIGKILL}, true); };

void RunSteps(const char* name, const std::vector<TStep>& steps) {
  TServerState state;
  EXPECT_EQ(state.Phase(), TServerPhase::Idle);
  EXPECT_EQ(state.WindowTitle(), "Tovimere");
  EXPECT_EQ(state.StatusText(), "Server non avviato");
  for (const auto& step : steps) {
    step.Apply(state);
    const std::string where = std::string(name) + " after " + step.Event;
    EXPECT_EQ(state.Phase(), step.Phase) << where;
    EXPECT_EQ(state.StatusText(), step.Status) << where;
    EXPECT_EQ(state.WindowTitle(), std::string("Tovimere - ") + step.Status) << where;
    EXPECT_EQ(state.WantsHealthProbe(), step.Probe) << where;
    EXPECT_EQ(state.ProbeInterval(), step.Interval) << where;
  }
}

TEST(ServerState, ARunFromStartToStop) {
  RunSteps(
      "run",
      {
          {"start", kStart, TServerPhase::Starting, "Avvio...", false, 100ms},
          {"spawn", kSpawned, TServerPhase::Loading, "Caricamento del modello...", true, 100ms},
          {"503", kNotYet, TServerPhase::Loading, "Caricamento del modello...", true, 100ms},
          {"200", kHealthy, TServerPhase::Ready, "Pronto: http://127.0.0.1:8080/", false, 1000ms},
          // A failed probe once ready does not take readiness back.
          {"late 503", kNotYet, TServerPhase::Ready, "Pronto: http://127.0.0.1:8080/", false,
           1000ms},
          {"stop", kStopped, TServerPhase::Stopped, "Arrestato", false, 1000ms},
          // A probe that was in flight when the server stopped changes nothing.
          {"late 200", kHealthy, TServerPhase::Stopped, "Arrestato", false, 1000ms},
          {"restart", kStart, TServerPhase::Starting, "Avvio...", false, 100ms},
      });
}

TEST(ServerState, EndsThatWereNotAskedFor) {
  RunSteps(
      "exit while loading",
      {
          {"start", kStart, TServerPhase::Starting, "Avvio...", false, 100ms},
          {"spawn", kSpawned, TServerPhase::Loading, "Caricamento del modello...", true, 100ms},
          {"exit 1",
           [](TServerState& s) {
             EXPECT_TRUE(s.Exited({false, 1}, false));
           },
           TServerPhase::Failed, "Terminato con errore (codice 1)", false, 1000ms},
      });
  RunSteps(
      "crash when ready",
      {
          {"start", kStart, TServerPhase::Starting, "Avvio...", false, 100ms},
          {"spawn", kSpawned, TServerPhase::Loading, "Caricamento del modello...", true, 100ms},
          {"200", kHealthy, TServerPhase::Ready, "Pronto: http://127.0.0.1:8080/", false, 1000ms},
          {"SIGSEGV",
           [](TServerState& s) {
             EXPECT_TRUE(s.Exited({true, SIGSEGV}, false));
           },
           TServerPhase::Failed, "Terminato con errore (segnale 11)", false, 1000ms},
      });
  // Exit code 0 is no error, but the user did not ask for it: it is still explained.
  RunSteps(
      "clean exit by itself",
      {
          {"start", kStart, TServerPhase::Starting, "Avvio...", false, 100ms},
          {"spawn", kSpawned, TServerPhase::Loading, "Caricamento del modello...", true, 100ms},
          {"exit 0",
           [](TServerState& s) {
             EXPECT_TRUE(s.Exited({false, 0}, false));
           },
           TServerPhase::Stopped, "Arrestato", false, 1000ms},
      });
  RunSteps("refused start", {
                                {"start", kStart, TServerPhase::Starting, "Avvio...", false, 100ms},
                                {"refused", [](TServerState& s) { s.StartFailed(); },
                                 TServerPhase::Stopped, "Arrestato", false, 1000ms},
                                // Nothing runs, so nothing can end.
                                {"stray exit",
                                 [](TServerState& s) {
                                   EXPECT_FALSE(s.Exited({false, 1}, false));
                                 },
                                 TServerPhase::Stopped, "Arrestato", false, 1000ms},
                            });
}

TEST(ServerState, AStopTheUserAskedForIsSilent) {
  TServerState state;
  state.StartRequested("127.0.0.1", 8080);
  state.Spawned();
  EXPECT_FALSE(state.Exited({true, SIGKILL}, true));
  EXPECT_EQ(state.StatusText(), "Arrestato");
}

TEST(ServerState, AddressOfTheReadyServer) {
  const struct {
    const char* Host;
    int32_t Port;
    const char* Address;
  } cases[] = {
      {"127.0.0.1", 8080, "http://127.0.0.1:8080/"}, {"localhost", 9000, "http://localhost:9000/"},
      {"0.0.0.0", 8080, "http://127.0.0.1:8080/"},   {"::", 8080, "http://[::1]:8080/"},
      {"::1", 8080, "http://[::1]:8080/"},           {"fe80::1", 8080, "http://[fe80::1]:8080/"},
      {"[::1]", 8080, "http://[::1]:8080/"},         {"192.168.1.5", 80, "http://192.168.1.5:80/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerAddress(c.Host, c.Port), c.Address) << c.Host;
    TServerState state;
    state.StartRequested(c.Host, c.Port);
    EXPECT_EQ(state.Address(), "") << c.Host;
    state.Spawned();
    state.HealthAnswered(true);
    EXPECT_EQ(state.Address(), c.Address) << c.Host;
    EXPECT_EQ(state.StatusText(), std::string("Pronto: ") + c.Address) << c.Host;
  }
}

}  // namespace
