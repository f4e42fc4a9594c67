#pragma once
// "Will it fit?": the memory a model needs (file + KV cache for the context + a fixed
// margin) against the machine's VRAM and RAM, and the quantisation to suggest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uGgufHeader.h"

struct THardwareInfo;

enum class TFitKind {
  InVram,   // everything on the GPU
  Partial,  // part on the GPU, the rest in RAM
  CpuOnly,  // no GPU memory to speak of, but RAM suffices
  TooBig,   // more than VRAM and RAM together
};

// Compute buffers, the runtime's own memory and the like: counted once per model.
inline constexpr int64_t kFitOverheadBytes = 512LL * 1024 * 1024;

struct TFitEstimate {
  TFitKind Kind = TFitKind::TooBig;
  int64_t ModelBytes = 0;
  // f16 keys and values for ContextLength tokens; 0 when the header does not tell.
  int64_t KvCacheBytes = 0;
  int64_t ContextLength = 0;
  int64_t OverheadBytes = kFitOverheadBytes;
  int64_t TotalBytes = 0;
  int64_t VramBytes = 0;
  int64_t RamBytes = 0;
};

// The GPU memory llama.cpp can use, in bytes: the NVIDIA GPU's when there is one
// (nvidia-smi's figure when the tool answered), else the largest adapter's (for an AMD
// APU its free VRAM and GTT: UsableGpuMemoryMB); 0 when no adapter states its memory.
int64_t UsableVramBytes(const THardwareInfo& info);

// Bytes of an f16 KV cache: 2 (K and V) x layers x context x (embedding x kv heads /
// heads) x 2 bytes. A missing head_count_kv means one per head; 0 when layers, embedding
// or context are unknown. Saturates instead of overflowing on absurd headers.
int64_t EstimateKvCacheBytes(const TGgufInfo& header, int64_t contextLength);

// A local model: `fileBytes` (all parts of a split set, plus its projector) with the KV
// cache for `contextLength` tokens; 0 or less means the model's own context length (what
// the server takes for "-c 0"). `ramBytes` is the RAM the model may use (the available
// RAM); 0 for either memory means none.
TFitEstimate EstimateFit(int64_t fileBytes, const TGgufInfo& header, int64_t contextLength,
                         int64_t vramBytes, int64_t ramBytes);
// A remote file, known only by its size: size + margin.
TFitEstimate EstimateFit(int64_t fileBytes, int64_t vramBytes, int64_t ramBytes);

// "entra in VRAM", "parziale: GPU + RAM", "solo CPU (RAM)", "troppo grande per questo PC".
std::string FitLabel(TFitKind kind);
// The numbers behind the label, for a tooltip (several lines).
std::string FitDetails(const TFitEstimate& estimate);

// Among candidate file sizes (bytes; a split set counted whole), the index of the largest
// whose estimate fits in VRAM, else of the largest that fits in RAM alone; nullopt when
// none fits. The first of equal sizes wins.
std::optional<std::size_t> RecommendQuantisation(const std::vector<int64_t>& fileSizes,
                                                 int64_t vramBytes, int64_t ramBytes);
