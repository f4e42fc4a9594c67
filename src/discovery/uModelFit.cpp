/*
 * Estimates the memory a model needs as file bytes + KV cache + a fixed margin, and classifies it
 * against VRAM and RAM. Both EstimateFit overloads fill a TFitEstimate and hand it to Finish.
 * Finish clamps the memory figures, computes the saturated total and picks the kind.
 * RecommendQuantisation reuses the size-only overload: it tries each candidate first against the
 * real VRAM and RAM, then against RAM alone.
 */
#include "discovery/uModelFit.h"

#include <algorithm>
#include <limits>

#include "discovery/uHardwareDetect.h"
#include "discovery/uModelScanner.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;

int64_t SaturatingAdd(int64_t a, int64_t b) {
  // Caps at int64's maximum instead of wrapping when a + b would exceed it.
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// The checks run in order: VRAM alone, then VRAM plus RAM, then RAM. When vram > 0, any total
// within RAM is also within vram + ram, so it is classed Partial. CpuOnly therefore arises only
// with no VRAM. For example, a total of 10 GiB with 8 GiB VRAM and 16 GiB RAM gives Partial.
TFitKind Classify(int64_t total, int64_t vram, int64_t ram) {
  if (vram > 0 && total <= vram) return TFitKind::InVram;
  if (vram > 0 && total <= SaturatingAdd(vram, ram)) return TFitKind::Partial;
  if (total <= ram) return TFitKind::CpuOnly;
  return TFitKind::TooBig;
}

TFitEstimate Finish(TFitEstimate estimate) {
  // Negative memory figures are treated as none. A negative ModelBytes is zeroed only inside the
  // sum; the field keeps its value.
  estimate.VramBytes = std::max<int64_t>(estimate.VramBytes, 0);
  estimate.RamBytes = std::max<int64_t>(estimate.RamBytes, 0);
  estimate.TotalBytes =
      SaturatingAdd(SaturatingAdd(std::max<int64_t>(estimate.ModelBytes, 0), estimate.KvCacheBytes),
                    estimate.OverheadBytes);
  estimate.Kind = Classify(estimate.TotalBytes, estimate.VramBytes, estimate.RamBytes);
  return estimate;
}

std::string Size(int64_t bytes) { return FormatSizeMB(bytes / kMiB); }

}  // namespace

int64_t UsableVramBytes(const THardwareInfo& info) {
  // The NVIDIA figure is used even if another adapter in Gpus states more memory.
  if (info.HasNvidiaGpu) return info.NvidiaVRamMB * kMiB;
  int64_t largest = 0;
  for (const TGpuInfo& gpu : info.Gpus) largest = std::max(largest, UsableGpuMemoryMB(gpu));
  return largest * kMiB;
}

int64_t EstimateKvCacheBytes(const TGgufInfo& header, int64_t contextLength) {
  const uint64_t layers = header.BlockCount.value_or(0);
  const uint64_t embedding = header.EmbeddingLength.value_or(0);
  const uint64_t heads = header.HeadCount.value_or(0);
  const uint64_t kvHeads = header.HeadCountKv.value_or(heads);
  // A missing head count makes kvHeads default to 0 as well, so perToken falls back to the full
  // embedding.
  if (layers == 0 || embedding == 0 || contextLength <= 0) return 0;
  // Grouped-query attention stores only kv heads' share of the embedding.
  const double perToken = heads > 0 && kvHeads > 0
                              ? static_cast<double>(embedding) * static_cast<double>(kvHeads) /
                                    static_cast<double>(heads)
                              : static_cast<double>(embedding);
  // Worked example: 32 layers, embedding 4096, 32 heads and 8 kv heads give perToken = 1024. At
  // context 8192 that is 2 × 32 × 8192 × 1024 × 2 = 1,073,741,824 bytes (1 GiB).
  const double bytes =
      2.0 * static_cast<double>(layers) * static_cast<double>(contextLength) * perToken * 2.0;
  // Doubles reach int64's maximum only approximately; stay clearly below it.
  constexpr double kCap = 4.0e18;
  // Casting a double at or above int64's range is undefined, so the result is clamped to the cap
  // first.
  return bytes >= kCap ? static_cast<int64_t>(kCap) : static_cast<int64_t>(bytes);
}

TFitEstimate EstimateFit(int64_t fileBytes, const TGgufInfo& header, int64_t contextLength,
                         int64_t vramBytes, int64_t ramBytes) {
  TFitEstimate estimate;
  estimate.ModelBytes = fileBytes;
  // With no context requested, the header's length is used, clamped into int64. A header without
  // one gives 0, and with it no KV cache.
  estimate.ContextLength = contextLength > 0
                               ? contextLength
                               : static_cast<int64_t>(std::min<uint64_t>(
                                     header.ContextLength.value_or(0),
                                     static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  estimate.KvCacheBytes = EstimateKvCacheBytes(header, estimate.ContextLength);
  estimate.VramBytes = vramBytes;
  estimate.RamBytes = ramBytes;
  return Finish(estimate);
}

// No KV cache is counted here, so ContextLength stays 0 and FitDetails reports the cache as not
// included.
TFitEstimate EstimateFit(int64_t fileBytes, int64_t vramBytes, int64_t ramBytes) {
  TFitEstimate estimate;
  estimate.ModelBytes = fileBytes;
  estimate.VramBytes = vramBytes;
  estimate.RamBytes = ramBytes;
  return Finish(estimate);
}

std::string FitLabel(TFitKind kind) {
  switch (kind) {
    case TFitKind::InVram: return "entra in VRAM";
    case TFitKind::Partial: return "parziale: GPU + RAM";
    case TFitKind::CpuOnly: return "solo CPU (RAM)";
    case TFitKind::TooBig: break;
  }
  return "troppo grande per questo PC";
}

std::string FitDetails(const TFitEstimate& estimate) {
  // Every figure is shown in whole MiB, truncated.
  std::string text = "Memoria stimata: " + Size(estimate.TotalBytes) + "\n";
  text += "Modello: " + Size(estimate.ModelBytes) + "\n";
  if (estimate.KvCacheBytes > 0) {
    text += "Cache KV (contesto " + std::to_string(estimate.ContextLength) +
            "): " + Size(estimate.KvCacheBytes) + "\n";
  } else {
    text += "Cache KV: non inclusa (dati del modello non disponibili)\n";
  }
  text += "Margine: " + Size(estimate.OverheadBytes) + "\n";
  // A VRAM of zero or less shows as "nessuna".
  text += "VRAM: " + (estimate.VramBytes > 0 ? Size(estimate.VramBytes) : "nessuna") + "\n";
  text += "RAM disponibile: " + Size(estimate.RamBytes);
  return text;
}

std::optional<std::size_t> RecommendQuantisation(const std::vector<int64_t>& fileSizes,
                                                 int64_t vramBytes, int64_t ramBytes) {
  // The strict ">" keeps the earlier index among equal sizes that fit.
  const auto largestWhere = [&fileSizes](auto fits) -> std::optional<std::size_t> {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < fileSizes.size(); ++i) {
      if (fits(fileSizes[i]) && (!best || fileSizes[i] > fileSizes[*best])) best = i;
    }
    return best;
  };
  // First pass: the largest candidate that fits entirely in VRAM, with RAM passed only so the
  // estimate is complete.
  if (auto inVram = largestWhere([&](int64_t size) {
        return EstimateFit(size, vramBytes, ramBytes).Kind == TFitKind::InVram;
      })) {
    return inVram;
  }
  // RAM alone: a model that needs it all must not also lean on the GPU to fit.
  return largestWhere(
      [&](int64_t size) { return EstimateFit(size, 0, ramBytes).Kind == TFitKind::CpuOnly; });
}
