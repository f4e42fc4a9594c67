#pragma once
// What a server start is asked to do, as one value: the engine, what it serves, the
// parameters and the address. Serving several models or adding remote workers are new
// fields here, not new steps for whoever starts it.

#include <cstdint>
#include <string>
#include <vector>

class TAppConfig;

// The parameters of the main window, as the server's options take them.
struct TServerParams {
  int32_t ContextSize = 4096;  // negative: Auto
  int32_t Threads = 1;
  int32_t GpuLayers = 0;  // negative: Auto
  int32_t BatchSize = 512;
  double Temperature = 0.8;
  int32_t TopK = 40;
  double TopP = 0.95;
  std::string Host = "127.0.0.1";
  int32_t Port = 8080;
};

// The parameters and address stored in the settings.
TServerParams ServerParamsFrom(const TAppConfig& config);

struct TServerPlan {
  std::string ExePath;
  // The model served, and its vision projector ("" when it has none).
  std::string ModelPath;
  std::string ProjectorPath;
  TServerParams Params;
  // The file holding the access key other programs must send ("" when none is needed).
  // Only the path goes on the command line, never the key.
  std::string ApiKeyFile{};
  // Other PCs' workers: "--rpc h:p,..." and the layer split, given before the other
  // options (the engine reads --rpc first). Empty when only this PC serves.
  std::vector<std::string> RpcArguments{};
  // Router mode when not empty: no model of its own; the engine serves the models this
  // preset file lists, each loaded on request.
  std::string ModelsPreset = {};
  // Models kept in memory at once (0: no limit).
  int32_t ModelsMax = 1;
  // Seconds without requests before a model frees its memory; below 1: never (the
  // option is left out).
  int32_t SleepIdleSeconds = 0;

  bool IsRouter() const { return !ModelsPreset.empty(); }
};
