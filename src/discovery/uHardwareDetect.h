#pragma once
// What the machine offers for running llama.cpp: CPU threads, graphics adapters,
// an NVIDIA GPU (name and memory) and a Vulkan driver, and the backend to suggest.
// Detection is read-only and never fails: what cannot be found is absent or 0.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uBackend.h"
#include "discovery/uGpuRuntimes.h"

enum class TGpuVendor { Other, Nvidia, Amd, Intel };

struct TGpuInfo {
  // The adapter's name ("vendor device" from the PCI id database); never empty in a result.
  std::string Name;
  // Adapter memory in MiB (bytes / 1048576, truncated); 0 when the driver does not say.
  // Intel's xe driver states it per tile: the sum of the tiles.
  int64_t VRamMB = 0;
  // The name contains "NVIDIA" in any letter case.
  bool IsNvidia = false;
  // From the PCI vendor id.
  TGpuVendor Vendor = TGpuVendor::Other;
  // AMD's driver also says what is in use, and the system memory the GPU may map (GTT);
  // -1 where it does not say.
  int64_t VRamUsedMB = -1;
  int64_t GttTotalMB = -1;
  int64_t GttUsedMB = -1;
  // An AMD processor's own GPU (APU): a small carve-out of VRAM, the rest through GTT.
  bool Integrated = false;
};

// The memory llama.cpp can put layers in on this adapter, in MiB: for an APU the free VRAM
// and the free GTT together, else the VRAM; 0 when the driver gives no figure.
int64_t UsableGpuMemoryMB(const TGpuInfo& gpu);
// The adapter's memory for the window: "16,0 GB VRAM", "VRAM 512 MB + GTT 15,6 GB, 14,2 GB
// liberi", or "memoria GPU sconosciuta" where the kernel gives no figure.
std::string GpuMemoryText(const TGpuInfo& gpu);

struct THardwareInfo {
  int32_t CpuThreads = 0;
  // Display adapters in the order the system lists them.
  std::vector<TGpuInfo> Gpus;
  // From the adapter list or from nvidia-smi.
  bool HasNvidiaGpu = false;
  // Empty and 0 when HasNvidiaGpu is false; nvidia-smi's figures win over the adapter list's.
  std::string NvidiaGpuName;
  int64_t NvidiaVRamMB = 0;
  // A Vulkan loader and at least one installed Vulkan driver manifest.
  bool HasVulkan = false;
  // RAM in MiB (bytes / 1048576, truncated); 0 when the kernel does not say.
  int64_t RamTotalMB = 0;
  int64_t RamAvailableMB = 0;
  // The ROCm and OpenVINO runtimes' libraries.
  TGpuRuntimes Runtimes;
  // The ROCm major the ROCm engine needs (the installed one's archive); nullopt: any.
  std::optional<int> RocmMajorWanted;

  bool HasGpuOf(TGpuVendor vendor) const;
  TLlamaBackend RecommendedBackend() const;
};

// Where detection looks. The defaults are the real places; tests point them at fakes.
struct THardwareDetectOptions {
  // Root of sysfs; adapters are read from <root>/bus/pci/devices.
  std::string SysfsRoot = "/sys";
  // pci.ids file for adapter names; empty uses libpci's own database.
  std::string PciIdsFile;
  // The NVIDIA tool, a bare name looked up on PATH or a path.
  std::string NvidiaSmi = "nvidia-smi";
  // After this the tool is killed and what it printed so far is used.
  std::chrono::milliseconds NvidiaSmiTimeout{5000};
  // Vulkan loader candidates for dlopen (names or paths); the first that loads counts.
  std::vector<std::string> VulkanLoaders = {"libvulkan.so.1"};
  // Folders searched for driver manifests (*.json) when neither VK_DRIVER_FILES nor
  // VK_ICD_FILENAMES is set; nullopt means StandardVulkanDriverFolders().
  std::optional<std::vector<std::string>> VulkanDriverFolders;
  // The kernel's memory figures.
  std::string MeminfoFile = "/proc/meminfo";
  // Where the GPU runtimes' libraries are looked for.
  TGpuRuntimeOptions Runtimes;
};

// Queries everything afresh; blocks for up to about NvidiaSmiTimeout (nvidia-smi).
THardwareInfo DetectHardware(const THardwareDetectOptions& options = {});

// The one rule for the backend to suggest: a backend whose build llama.cpp publishes for
// `platform`. On Linux, where no CUDA build is published, an NVIDIA GPU with a Vulkan
// driver gets Vulkan (CUDA without one, as a build placed by hand is then the only way to
// the GPU). Elsewhere CUDA with an NVIDIA GPU. An AMD GPU gets ROCm on Linux x64 when the
// ROCm runtime it needs is installed; otherwise, and for Intel GPUs, Vulkan when present,
// else the CPU. A backend whose runtime is missing is never suggested.
TLlamaBackend RecommendedBackend(const THardwareInfo& info,
                                 TAssetPlatform platform = CurrentAssetPlatform());
// Why RecommendedBackend chose as it did, in a few words ("GPU NVIDIA").
std::string RecommendationReason(const THardwareInfo& info,
                                 TAssetPlatform platform = CurrentAssetPlatform());

// The steps of DetectHardware, usable on their own.

// PCI display devices (class 0x03xxxx) under <sysfsRoot>/bus/pci/devices, in listing order.
std::vector<TGpuInfo> QueryPciGpus(const std::string& sysfsRoot,
                                   const std::string& pciIdsFile = {});

// The first GPU that nvidia-smi reports.
struct TNvidiaSmiGpu {
  std::string Name;
  int64_t MemoryMB = 0;  // 0 when the figure is not a number
};

// Nullopt when the tool cannot be run or its first line is not "name, memory".
std::optional<TNvidiaSmiGpu> QueryNvidiaSmi(const THardwareDetectOptions& options);

// The tool's answer read: its first line (up to a NUL byte), "name, memory[ MiB]";
// nullopt when that line is blank or holds no comma.
std::optional<TNvidiaSmiGpu> ParseNvidiaSmiOutput(const std::string& output);

// The loader can be loaded and at least one driver manifest is installed.
bool DetectVulkan(const THardwareDetectOptions& options);

// The Vulkan loader's driver-manifest folders from the XDG variables and the system
// places: <config dirs>/vulkan/icd.d, /etc/vulkan/icd.d, <data dirs>/vulkan/icd.d.
std::vector<std::string> StandardVulkanDriverFolders();
