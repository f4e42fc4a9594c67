/*
 * Checks the memory-fit estimate. UsableVramBytes picks the VRAM figure to plan for,
 * EstimateKvCacheBytes sizes the KV cache from header facts, and EstimateFit adds model, cache and
 * kFitOverheadBytes and classifies the sum against VRAM and RAM. FitLabel and FitDetails turn an
 * estimate into Italian text, and RecommendQuantisation picks an index from a list of file sizes.
 * The overload without a header leaves the KV cache out.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "discovery/uHardwareDetect.h"
#include "discovery/uModelFit.h"
#include "support/TestSupport.h"

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// Llama 3.1 8B: grouped-query attention with 8 KV heads for 32 heads.
TGgufInfo Llama8B() {
  TGgufInfo info;
  info.Architecture = "llama";
  info.BlockCount = 32;
  info.EmbeddingLength = 4096;
  info.HeadCount = 32;
  info.HeadCountKv = 8;
  info.ContextLength = 131072;
  return info;
}

// With HasNvidiaGpu set, the nvidia-smi MB figure is used even when another adapter reports more.
// Otherwise the largest adapter figure wins regardless of list order, and an adapter reporting 0
// gives 0. MB become bytes by 1024 * 1024, so 8192 MB is 8 GiB.
TEST(ModelFit, UsableVramIsTheNvidiaFigureElseTheLargestAdapter) {
  const TGpuInfo intel{"Intel Corporation UHD Graphics 630", 0, false};
  const TGpuInfo amd{"Advanced Micro Devices, Inc. [AMD/ATI] Navi 23", 8192, false};
  const TGpuInfo radeon{"Advanced Micro Devices, Inc. [AMD/ATI] Raphael", 512, false};
  const TGpuInfo nvidia{"NVIDIA Corporation GA106 [GeForce RTX 3060]", 12288, true};
  struct TCase {
    const char* What;
    std::vector<TGpuInfo> Gpus;
    bool HasNvidia;
    int64_t NvidiaMB;
    int64_t Expected;
  };
  const TCase cases[] = {
      {"no adapter", {}, false, 0, 0},
      {"an adapter without a memory figure", {intel}, false, 0, 0},
      {"the largest adapter, wherever it is listed", {radeon, amd, intel}, false, 0, 8 * kGiB},
      {"nvidia-smi's figure over the adapter's", {nvidia}, true, 11264, 11 * kGiB},
      // llama.cpp runs on the NVIDIA GPU: a larger adapter beside it does not count.
      {"nvidia-smi's figure over a larger adapter", {amd, nvidia}, true, 6144, 6 * kGiB},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    THardwareInfo info;
    info.Gpus = c.Gpus;
    info.HasNvidiaGpu = c.HasNvidia;
    info.NvidiaVRamMB = c.NvidiaMB;
    EXPECT_EQ(UsableVramBytes(info), c.Expected);
  }
}

TEST(ModelFit, KvCacheFromTheHeader) {
  // 2 x 32 layers x 8192 tokens x (4096 x 8 / 32) x 2 bytes = 1 GiB.
  EXPECT_EQ(EstimateKvCacheBytes(Llama8B(), 8192), kGiB);
  // The cache grows linearly with context: 131072 tokens are 16 times 8192, so 16 GiB.
  EXPECT_EQ(EstimateKvCacheBytes(Llama8B(), 131072), 16 * kGiB);

  TGgufInfo noKvHeads = Llama8B();
  noKvHeads.HeadCountKv.reset();  // one KV head per head
  // Without HeadCountKv, the per-token width is the full 4096 instead of 4096 x 8 / 32 = 1024, so
  // the cache is four times larger.
  EXPECT_EQ(EstimateKvCacheBytes(noKvHeads, 8192), 4 * kGiB);
  TGgufInfo noHeads = Llama8B();
  noHeads.HeadCount.reset();
  noHeads.HeadCountKv.reset();
  EXPECT_EQ(EstimateKvCacheBytes(noHeads, 8192), 4 * kGiB);

  // A missing block count, an empty header or a zero context each give 0 rather than a guess.
  TGgufInfo noLayers = Llama8B();
  noLayers.BlockCount.reset();
  EXPECT_EQ(EstimateKvCacheBytes(noLayers, 8192), 0);
  EXPECT_EQ(EstimateKvCacheBytes(TGgufInfo(), 8192), 0);
  EXPECT_EQ(EstimateKvCacheBytes(Llama8B(), 0), 0);

  // With every factor at its maximum, the product saturates instead of wrapping negative.
  // EstimateFit then clamps its total to the int64 maximum and reports TooBig.
  TGgufInfo absurd = Llama8B();
  absurd.BlockCount = std::numeric_limits<uint64_t>::max();
  absurd.EmbeddingLength = std::numeric_limits<uint64_t>::max();
  const int64_t saturated = EstimateKvCacheBytes(absurd, std::numeric_limits<int64_t>::max());
  EXPECT_GT(saturated, 0);
  const TFitEstimate estimate = EstimateFit(std::numeric_limits<int64_t>::max(), absurd,
                                            std::numeric_limits<int64_t>::max(), kGiB, kGiB);
  EXPECT_EQ(estimate.Kind, TFitKind::TooBig);
  EXPECT_EQ(estimate.TotalBytes, std::numeric_limits<int64_t>::max());
}

TEST(ModelFit, LocalModelCountsFileKvCacheAndMargin) {
  // 5 GiB file + 1 GiB cache + the 512 MB margin = 6,5 GiB, which is within 8 GiB of VRAM.
  const TFitEstimate estimate = EstimateFit(5 * kGiB, Llama8B(), 8192, 8 * kGiB, 16 * kGiB);
  EXPECT_EQ(estimate.ModelBytes, 5 * kGiB);
  EXPECT_EQ(estimate.KvCacheBytes, kGiB);
  EXPECT_EQ(estimate.ContextLength, 8192);
  EXPECT_EQ(estimate.TotalBytes, 6 * kGiB + kFitOverheadBytes);
  EXPECT_EQ(estimate.Kind, TFitKind::InVram);

  // No context chosen: the model's own, as the server takes it.
  const TFitEstimate own = EstimateFit(5 * kGiB, Llama8B(), 0, 8 * kGiB, 32 * kGiB);
  EXPECT_EQ(own.ContextLength, 131072);
  EXPECT_EQ(own.KvCacheBytes, 16 * kGiB);
  // 5 + 16 + 0,5 = 21,5 GiB is over the 8 GiB of VRAM but within VRAM plus 32 GiB of RAM.
  EXPECT_EQ(own.Kind, TFitKind::Partial);

  const TFitEstimate remote = EstimateFit(5 * kGiB, 8 * kGiB, 16 * kGiB);
  EXPECT_EQ(remote.KvCacheBytes, 0);
  EXPECT_EQ(remote.TotalBytes, 5 * kGiB + kFitOverheadBytes);
}

TEST(ModelFit, SizeAgainstVramAndRam) {
  struct TCase {
    int64_t Size;
    int64_t Vram;
    int64_t Ram;
    TFitKind Kind;
  };
  const int64_t margin = kFitOverheadBytes;
  // The boundaries, with total = size + margin: InVram while total <= VRAM, Partial while total <=
  // VRAM + RAM, and TooBig past that. With no VRAM, CpuOnly holds while total <= RAM. Zero or
  // negative memory on both sides is TooBig even for 1 MiB.
  const TCase cases[] = {
      {4 * kGiB, 8 * kGiB, 16 * kGiB, TFitKind::InVram},
      {8 * kGiB - margin, 8 * kGiB, 16 * kGiB, TFitKind::InVram},  // exactly full
      {8 * kGiB - margin + 1, 8 * kGiB, 16 * kGiB, TFitKind::Partial},
      {20 * kGiB, 8 * kGiB, 16 * kGiB, TFitKind::Partial},
      {24 * kGiB - margin, 8 * kGiB, 16 * kGiB, TFitKind::Partial},
      {24 * kGiB - margin + 1, 8 * kGiB, 16 * kGiB, TFitKind::TooBig},
      {4 * kGiB, 0, 16 * kGiB, TFitKind::CpuOnly},
      {16 * kGiB - margin, 0, 16 * kGiB, TFitKind::CpuOnly},
      {16 * kGiB, 0, 16 * kGiB, TFitKind::TooBig},
      {70 * kGiB, 24 * kGiB, 32 * kGiB, TFitKind::TooBig},
      {kMiB, 0, 0, TFitKind::TooBig},
      {kMiB, -1, -1, TFitKind::TooBig},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Size) + " " + std::to_string(c.Vram) + " " +
                 std::to_string(c.Ram));
    EXPECT_EQ(EstimateFit(c.Size, c.Vram, c.Ram).Kind, c.Kind);
  }
}

TEST(ModelFit, LabelsAndDetails) {
  EXPECT_EQ(FitLabel(TFitKind::InVram), "entra in VRAM");
  EXPECT_EQ(FitLabel(TFitKind::Partial), "parziale: GPU + RAM");
  EXPECT_EQ(FitLabel(TFitKind::CpuOnly), "solo CPU (RAM)");
  EXPECT_EQ(FitLabel(TFitKind::TooBig), "troppo grande per questo PC");

  TSeparatorScope comma(',');
  // 5 GiB + 1 GiB + 512 MiB gives the 6,50 GB line. Sizes of a gigabyte or more use two decimals,
  // and smaller ones whole MB.
  EXPECT_EQ(FitDetails(EstimateFit(5 * kGiB, Llama8B(), 8192, 8 * kGiB, 16 * kGiB)),
            "Memoria stimata: 6,50 GB\n"
            "Modello: 5,00 GB\n"
            "Cache KV (contesto 8192): 1,00 GB\n"
            "Margine: 512 MB\n"
            "VRAM: 8,00 GB\n"
            "RAM disponibile: 16,00 GB");
  // Without header data, the cache line says it is not included, and zero VRAM prints as none. 700
  // MiB + 512 MiB = 1212 MiB = 1,18 GB.
  EXPECT_EQ(FitDetails(EstimateFit(700 * kMiB, 0, 4 * kGiB)),
            "Memoria stimata: 1,18 GB\n"
            "Modello: 700 MB\n"
            "Cache KV: non inclusa (dati del modello non disponibili)\n"
            "Margine: 512 MB\n"
            "VRAM: nessuna\n"
            "RAM disponibile: 4,00 GB");
}

TEST(ModelFit, RecommendedQuantisation) {
  // Q2_K, Q4_K_M, Q5_K_M, Q8_0, F16 of an 8B model, out of order as a listing may give them.
  const std::vector<int64_t> sizes = {3 * kGiB, 8 * kGiB + kGiB / 2, 5 * kGiB, 16 * kGiB,
                                      5 * kGiB + kGiB / 2};
  struct TCase {
    const char* What;
    int64_t Vram;
    int64_t Ram;
    std::optional<std::size_t> Expected;
  };
  // Traced with the 512 MB margin: 8 GiB of VRAM takes index 4 (5,5 + 0,5 = 6 GiB) but not index 1
  // (9 GiB). At 2 GiB of VRAM nothing fits, and index 1 at 9 GiB is the largest under 10 GiB of
  // RAM. 1 + 2 GiB is below even Q2_K's 3,5 GiB.
  const TCase cases[] = {
      {"big GPU: the largest", 24 * kGiB, 32 * kGiB, 3},
      {"8 GB GPU: largest under it", 8 * kGiB, 32 * kGiB, 4},
      {"4 GB GPU: only Q2_K in VRAM", 4 * kGiB, 32 * kGiB, 0},
      {"2 GB GPU: nothing in VRAM, largest in RAM", 2 * kGiB, 10 * kGiB, 1},
      {"no GPU", 0, 8 * kGiB, 4},
      {"too small for anything", 1 * kGiB, 2 * kGiB, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(RecommendQuantisation(sizes, c.Vram, c.Ram), c.Expected);
  }
  // An empty list gives no index, and among equal sizes the first is chosen.
  EXPECT_EQ(RecommendQuantisation({}, 8 * kGiB, 8 * kGiB), std::nullopt);
  EXPECT_EQ(RecommendQuantisation({kGiB, kGiB}, 8 * kGiB, 8 * kGiB), 0u);
}

}  // namespace
