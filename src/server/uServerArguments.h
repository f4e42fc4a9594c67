#pragma once
// The "Auto" values of the server parameters: a negative GPU layers or context size
// (stored as -1) lets llama-server decide from the model and the memory it finds.

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int32_t kAutoValue = -1;

// Any negative value means Auto.
inline bool IsAutoValue(int32_t value) { return value < 0; }

// {"-ngl", "N"}; nothing for Auto, since current builds size the GPU offload
// themselves when the option is left out.
std::vector<std::string> GpuLayersArguments(int32_t gpuLayers);
// {"-c", "N"}; {"-c", "0"} for Auto: 0 takes the model's own context length.
std::vector<std::string> ContextSizeArguments(int32_t contextSize);
