/*
 * Turns GPU layers and context size into llama-server options: Auto leaves out -ngl and passes -c
 * 0.
 */
#include "server/uServerArguments.h"

std::vector<std::string> GpuLayersArguments(int32_t gpuLayers) {
  if (IsAutoValue(gpuLayers)) return {};
  return {"-ngl", std::to_string(gpuLayers)};
}

std::vector<std::string> ContextSizeArguments(int32_t contextSize) {
  return {"-c", std::to_string(IsAutoValue(contextSize) ? 0 : contextSize)};
}
