#include "server/uServerPlan.h"

#include "core/uAppConfig.h"

TServerParams ServerParamsFrom(const TAppConfig& config) {
  TServerParams params;
  params.ContextSize = config.ContextSize;
  params.Threads = config.Threads;
  params.GpuLayers = config.GpuLayers;
  params.BatchSize = config.BatchSize;
  params.Temperature = config.Temperature;
  params.TopK = config.TopK;
  params.TopP = config.TopP;
  params.Host = config.Host;
  params.Port = config.Port;
  return params;
}
