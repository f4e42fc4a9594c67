#pragma once
// The engine builds the program installs and runs, and their names in settings and
// folder names.

#include <string>

// Name of the server executable inside a backend folder.
inline constexpr const char* kLlamaServerExe = "llama-server";

enum class TLlamaBackend : int { lbCpu = 0, lbCuda = 1, lbVulkan = 2 };

// "cpu", "cuda", "vulkan": the setting's value and the engine's folder name.
std::string BackendToStr(TLlamaBackend backend);
// "cuda" and "vulkan" in any ASCII letter case; everything else is the CPU.
TLlamaBackend StrToBackend(const std::string& text);
