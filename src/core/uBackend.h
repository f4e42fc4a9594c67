#pragma once
// The engine builds the program installs and runs, their names in settings, folder
// names and the user's words, and the platform whose builds are wanted.

#include <string>

// Name of the server executable inside a backend folder.
inline constexpr const char* kLlamaServerExe = "llama-server";

// Stored by name in config.ini; new values go at the end.
enum class TLlamaBackend : int { lbCpu = 0, lbCuda = 1, lbVulkan = 2, lbRocm = 3, lbOpenVino = 4 };

// Every backend, in the order of the enum.
inline constexpr TLlamaBackend kAllBackends[] = {TLlamaBackend::lbCpu, TLlamaBackend::lbCuda,
                                                 TLlamaBackend::lbVulkan, TLlamaBackend::lbRocm,
                                                 TLlamaBackend::lbOpenVino};

// "cpu", "cuda", "vulkan", "rocm", "openvino": the setting's value and the engine's
// folder name.
std::string BackendToStr(TLlamaBackend backend);
// Those names in any ASCII letter case; everything else is the CPU.
TLlamaBackend StrToBackend(const std::string& text);
// The backend's name as the user knows it ("CPU", "CUDA", "Vulkan", "ROCm", "OpenVINO").
std::string BackendDisplayName(TLlamaBackend backend);

// Which build names the engine archives of a platform carry.
enum class TAssetPlatform { WindowsX64, LinuxX64, LinuxArm64 };

// The platform this program was built for.
TAssetPlatform CurrentAssetPlatform();
// "Windows" or "Linux", as in "...eseguibili Linux attesi.".
std::string AssetPlatformName(TAssetPlatform platform = CurrentAssetPlatform());
// ROCm and OpenVINO builds are published for Linux x64 only.
bool BackendOffered(TLlamaBackend backend, TAssetPlatform platform = CurrentAssetPlatform());
