#pragma once
// The backend list of both windows: its items and their mapping to TLlamaBackend.

#include <QString>

#include "core/uBackend.h"

class QComboBox;

// Replaces the items with "CPU", "CUDA (NVIDIA)", "Vulkan".
void FillBackendCombo(QComboBox* combo);
// The backend of an item; the CPU for -1 or an unknown index.
TLlamaBackend BackendAt(int index);
int BackendIndex(TLlamaBackend backend);
// The item's text of a backend ("CUDA (NVIDIA)").
QString BackendCaption(TLlamaBackend backend);
