#pragma once
// The backend list of both windows: its items and their mapping to TLlamaBackend.

#include <QString>
#include <optional>

#include "core/uBackend.h"

class QComboBox;
struct TGpuRuntimes;

// Replaces the items with "CPU", "CUDA (NVIDIA)", "Vulkan", and where llama.cpp
// publishes them (Linux x64) "ROCm (AMD)" and "OpenVINO (Intel)".
void FillBackendCombo(QComboBox* combo);
// The backend of an item; the CPU for -1 or an unknown index.
TLlamaBackend BackendAt(int index);
// The item of a backend; the CPU's for one the list does not offer.
int BackendIndex(TLlamaBackend backend);
// The item's text of a backend ("CUDA (NVIDIA)"), without the runtime's state.
QString BackendCaption(TLlamaBackend backend);
// Adds to the ROCm and OpenVINO items whether their runtime is installed
// ("ROCm (AMD) — runtime mancante"); the item's tooltip says what to install.
void ShowRuntimeStates(QComboBox* combo, const TGpuRuntimes& runtimes,
                       std::optional<int> rocmMajor);
