#include "server/uServerArguments.h"

std::vector<std::string> GpuLayersArguments(int32_t AGpuLayers) {
  if (IsAutoValue(AGpuLayers)) return {};
  return {"-ngl", std::to_string(AGpuLayers)};
}

std::vector<std::string> ContextSizeArguments(int32_t AContextSize) {
  return {"-c", std::to_string(IsAutoValue(AContextSize) ? 0 : AContextSize)};
}

std::string ArgumentsText(const std::vector<std::string>& AItems) {
  std::string text;
  for (const auto& item : AItems) text += " " + item;
  return text;
}
