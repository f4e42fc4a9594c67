#pragma once
// The readiness probe of a llama.cpp server: one GET /health, answered on the UI thread.
// Kept apart from the process code so that programs which only drive the process do
// not link the HTTP client.

#include <cstdint>
#include <functional>
#include <string>

using THealthProc = std::function<void(bool ok)>;

// Returns at once. Later, on the UI thread, `callback(Ok)` runs exactly once: true when
// the server answered status 200 within the probe's limit, false in every other case.
// Nothing is called when `callback` is empty. The probe runs on a counted worker.
void CheckHealth(const std::string& host, int32_t port, THealthProc callback);
