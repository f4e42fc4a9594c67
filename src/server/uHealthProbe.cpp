#include "server/uHealthProbe.h"

#include <chrono>
#include <memory>
#include <system_error>

#include "platform/uUiQueue.h"
#include "platform/uWorkers.h"
#include "remote/uHttpClient.h"

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(800);

// Captured at the call and shared by the probe thread and its result item.
struct TProbeState {
  std::string Host;
  int32_t Port = 0;
  THealthProc Callback;
};

bool ProbeOnce(const TProbeState& state) {
  try {
    THttpClient client;
    client.ConnectTimeout = kProbeTimeout;
    client.ResponseTimeout = kProbeTimeout;
    // Our own server is reached directly: a proxy from the environment cannot reach a
    // loopback address, and has no business with the others.
    client.NoProxy = "*";
    // The host goes in as it is: the caller's text names the address to probe.
    std::string url = "http://" + state.Host + ":" + std::to_string(state.Port) + "/health";
    return client.Get(url).StatusCode == 200;
  } catch (...) {
    // Any failure just means "not ready"; the caller probes again later.
    return false;
  }
}

}  // namespace

void CheckHealth(const std::string& host, int32_t port, THealthProc callback) {
  auto state = std::make_shared<TProbeState>(TProbeState{host, port, std::move(callback)});
  try {
    StartWorker([state]() mutable {
      bool ok = ProbeOnce(*state);
      // The item takes the worker's reference: the callback is released on the UI thread.
      PostToUi([state = std::move(state), ok] {
        if (state->Callback) state->Callback(ok);
      });
    });
  } catch (const std::system_error&) {
    // No thread for the probe: answer "not ready" later, as a probe would.
    AppendToUi([state, ok = false] {
      if (state->Callback) state->Callback(ok);
    });
  }
}
