/*
 * Gathers what the machine offers for llama.cpp and picks a backend from it. DetectHardware runs
 * the steps in order: CPU threads, PCI display adapters from sysfs with names from a PCI id
 * database and memory from driver attribute files, a Vulkan check that loads the loader and looks
 * for driver manifests, nvidia-smi, the GPU runtime libraries and the kernel's memory figures.
 * nvidia-smi's answer overrides the NVIDIA figures taken from the adapter list. RecommendedBackend
 * and RecommendationReason read only the filled THardwareInfo, and the reason follows the same
 * branches as the choice; each step turns unreadable input into absent or zero values instead of
 * errors.
 */
#include "discovery/uHardwareDetect.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

#include "core/uByteSize.h"
#include "core/uText.h"
#include "discovery/uMemoryInfo.h"
#include "discovery/uPciNames.h"
#include "platform/uDynamicLibrary.h"
#include "platform/uFileSystem.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "platform/uTimedRun.h"

namespace {

// Blanks and control characters: strtoll would skip blanks in front of a number.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// The search restarts after each erase, so pieces joined by an erase go too: removing "ab" from
// "aabb" leaves "".
std::string RemoveAll(std::string text, const std::string& what) {
  for (std::size_t pos; (pos = text.find(what)) != std::string::npos;) text.erase(pos, what.size());
  return text;
}

bool ContainsNvidia(const std::string& name) {
  return ToUpperAscii(name).find("NVIDIA") != std::string::npos;
}

// First line of a small sysfs attribute file; empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // A missing file and an empty first line both give empty text.
  if (!in || !std::getline(in, line)) return {};
  return Trim(line);
}

// A number as sysfs writes it: "0x10de", "0x030000" or decimal "8589934592".
std::optional<unsigned long long> ParseUnsigned(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts "0x" hex, leading-0 octal and decimal.
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Trailing characters, overflow and a leading '-' (which strtoull would otherwise negate) all
  // give nullopt.
  if (errno != 0 || !end || *end != '\0' || text[0] == '-') return std::nullopt;
  return value;
}

std::optional<int64_t> ParseInt64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  // Decimal only; a leading blank is rejected explicitly since strtoll would skip it.
  if (errno != 0 || !end || *end != '\0' || IsBlankOrControl(text[0])) return std::nullopt;
  return parsed;
}

std::vector<std::string> SplitList(const std::string& text, char delimiter) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "<=" keeps a trailing empty field: "a,b," gives three parts and "" gives one empty part.
  while (start <= text.size()) {
    std::size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// ---- Vulkan ----------------------------------------------------------------------------

bool IsRegularFile(const std::string& path) { return FileExists(path); }

bool EndsWithJson(const char* name) {
  std::size_t length = std::strlen(name);
  // Something must come before ".json", so a name of just ".json" does not count.
  return length > 5 && std::strcmp(name + length - 5, ".json") == 0;
}

// A folder holding at least one manifest (*.json, a file or a link to one).
bool FolderHasManifest(const std::string& folder) {
  for (const std::string& name : ListFolderNames(folder))
    if (EndsWithJson(name.c_str()) && IsRegularFile(PathJoin(folder, name))) return true;
  return false;
}

// An entry of VK_DRIVER_FILES and the like: a manifest file, or a folder of them.
bool ListEntryHasManifest(const std::string& entry) {
  if (entry.empty()) return false;
  // A file entry counts directly; any other entry is scanned as a folder.
  return IsRegularFile(entry) || FolderHasManifest(entry);
}

bool LoaderLoads(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates)
    if (!candidate.empty() && TDynamicLibrary(candidate).IsLoaded()) return true;
  return false;
}

// A sysfs memory figure in MiB; -1 when the file is missing or no number.
int64_t MemoryFigureMB(const std::string& path) {
  const auto bytes = ParseUnsigned(ReadAttribute(path));
  // Truncating division: 8589934592 gives 8192, and 1048575 gives 0.
  return bytes ? static_cast<int64_t>(*bytes / 1048576) : -1;
}

// The memory figures the GPU drivers give without their tools: amdgpu's VRAM and GTT
// files, and the xe driver's VRAM of each tile (total only).
void ReadGpuMemory(const std::string& deviceDir, TGpuInfo& gpu) {
  // Total VRAM is clamped to 0 when absent, while the used and GTT figures keep -1 for unknown.
  gpu.VRamMB = std::max<int64_t>(MemoryFigureMB(PathJoin(deviceDir, "mem_info_vram_total")), 0);
  gpu.VRamUsedMB = MemoryFigureMB(PathJoin(deviceDir, "mem_info_vram_used"));
  gpu.GttTotalMB = MemoryFigureMB(PathJoin(deviceDir, "mem_info_gtt_total"));
  gpu.GttUsedMB = MemoryFigureMB(PathJoin(deviceDir, "mem_info_gtt_used"));
  // Tile sizes are summed only when amdgpu gave no VRAM total.
  if (gpu.VRamMB > 0) return;
  uint64_t tiles = 0;
  for (const std::string& name : ListFolderNames(deviceDir)) {
    // Only "tile" followed by one or more digits (tile0, tile1) is a tile; unreadable tiles add
    // nothing.
    if (!name.starts_with("tile") || name.size() == 4 ||
        !std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(c); }))
      continue;
    if (const auto bytes =
            ParseUnsigned(ReadAttribute(PathJoin(deviceDir, name + "/physical_vram_size_bytes"))))
      tiles += *bytes;
  }
  // Two tiles of 8 GiB give 16384; with no tiles this writes 0.
  gpu.VRamMB = static_cast<int64_t>(tiles / 1048576);
}

}  // namespace

TLlamaBackend RecommendedBackend(const THardwareInfo& info, TAssetPlatform platform) {
  // CUDA counts as published only for WindowsX64; elsewhere an NVIDIA GPU gets CUDA only when
  // there is no Vulkan driver.
  const bool cudaPublished = platform == TAssetPlatform::WindowsX64;
  if (info.HasNvidiaGpu && (cudaPublished || !info.HasVulkan)) return TLlamaBackend::lbCuda;
  // A machine with both NVIDIA and AMD GPUs never gets ROCm; it also needs the backend offered
  // here and the wanted HIP major installed.
  if (!info.HasNvidiaGpu && info.HasGpuOf(TGpuVendor::Amd) &&
      BackendOffered(TLlamaBackend::lbRocm, platform) &&
      HasRocmRuntime(info.Runtimes, info.RocmMajorWanted))
    return TLlamaBackend::lbRocm;
  if (info.HasVulkan) return TLlamaBackend::lbVulkan;
  return TLlamaBackend::lbCpu;
}

std::string RecommendationReason(const THardwareInfo& info, TAssetPlatform platform) {
  // Recomputes the choice and explains each branch; the Vulkan case tests vendors in the same
  // order as RecommendedBackend falls through.
  switch (RecommendedBackend(info, platform)) {
    case TLlamaBackend::lbCuda:
      return info.HasVulkan || platform == TAssetPlatform::WindowsX64
                 ? "GPU NVIDIA"
                 : "GPU NVIDIA, nessun driver Vulkan";
    case TLlamaBackend::lbRocm: return "GPU AMD, runtime ROCm presente";
    case TLlamaBackend::lbVulkan:
      if (info.HasNvidiaGpu) return "GPU NVIDIA";
      // An AMD GPU ending at Vulkan where ROCm is offered means its runtime was missing.
      if (info.HasGpuOf(TGpuVendor::Amd) && BackendOffered(TLlamaBackend::lbRocm, platform))
        return "GPU AMD, runtime ROCm non trovato";
      if (info.HasGpuOf(TGpuVendor::Intel)) return "GPU Intel";
      return "driver Vulkan presente";
    case TLlamaBackend::lbCpu:
    // RecommendedBackend never returns OpenVINO; both cases use the generic text.
    case TLlamaBackend::lbOpenVino: break;
  }
  return "nessuna GPU utilizzabile";
}

bool THardwareInfo::HasGpuOf(TGpuVendor vendor) const {
  return std::any_of(Gpus.begin(), Gpus.end(),
                     [vendor](const TGpuInfo& gpu) { return gpu.Vendor == vendor; });
}

int64_t UsableGpuMemoryMB(const TGpuInfo& gpu) {
  // For an APU, unknown usage (-1) counts as 0 and negatives clamp: VRAM 512 with 100 used plus
  // GTT 15974 with 2000 used gives 412 + 13974 = 14386.
  if (gpu.Integrated && gpu.GttTotalMB > 0) {
    const int64_t vramFree =
        std::max<int64_t>(gpu.VRamMB - std::max<int64_t>(gpu.VRamUsedMB, 0), 0);
    const int64_t gttFree =
        std::max<int64_t>(gpu.GttTotalMB - std::max<int64_t>(gpu.GttUsedMB, 0), 0);
    return vramFree + gttFree;
  }
  // Other adapters give total VRAM, not free.
  return gpu.VRamMB;
}

std::string GpuMemoryText(const TGpuInfo& gpu) {
  const auto size = [](int64_t mb) { return FormatByteSizeRound(mb * 1048576); };
  if (gpu.Integrated && gpu.GttTotalMB > 0)
    return "VRAM " + size(gpu.VRamMB) + " + GTT " + size(gpu.GttTotalMB) + ", " +
           size(UsableGpuMemoryMB(gpu)) + " liberi";
  if (gpu.VRamMB > 0) return size(gpu.VRamMB) + " VRAM";
  return "memoria GPU sconosciuta";
}

// Uses the free function with its default, the current platform.
TLlamaBackend THardwareInfo::RecommendedBackend() const { return ::RecommendedBackend(*this); }

std::vector<TGpuInfo> QueryPciGpus(const std::string& sysfsRoot, const std::string& pciIdsFile) {
  std::vector<TGpuInfo> gpus;
  const std::string devicesDir = PathJoin(sysfsRoot, "bus/pci/devices");
  std::vector<std::string> entries = ListFolderNames(devicesDir);
  std::erase_if(entries, [](const std::string& name) { return name[0] == '.'; });
  // Entries are PCI addresses ("0000:01:00.0"); sorted they give the bus order lspci shows.
  std::sort(entries.begin(), entries.end());

  std::optional<TPciNames> names;
  for (const auto& entry : entries) {
    const std::string deviceDir = PathJoin(devicesDir, entry);
    const auto classCode = ParseUnsigned(ReadAttribute(PathJoin(deviceDir, "class")));
    // Shifting out the low 16 bits leaves the base class, so 0x030000 and 0x030200 both pass.
    if (!classCode || (*classCode >> 16) != 0x03) continue;  // display controllers only
    const auto vendorId = ParseUnsigned(ReadAttribute(PathJoin(deviceDir, "vendor")));
    const auto deviceId = ParseUnsigned(ReadAttribute(PathJoin(deviceDir, "device")));
    // Ids must fit in 16 bits before the narrowing casts below.
    if (!vendorId || *vendorId > 0xffff || !deviceId || *deviceId > 0xffff) continue;
    // The name database is opened only once a display device is found, then reused.
    if (!names) names.emplace(pciIdsFile);
    TGpuInfo gpu;
    gpu.Name =
        names->DeviceName(static_cast<uint16_t>(*vendorId), static_cast<uint16_t>(*deviceId));
    // Memory is read first because Integrated below needs GttTotalMB and VRamMB.
    ReadGpuMemory(deviceDir, gpu);
    gpu.IsNvidia = ContainsNvidia(gpu.Name);
    gpu.Vendor = *vendorId == 0x10de   ? TGpuVendor::Nvidia
                 : *vendorId == 0x1002 ? TGpuVendor::Amd
                 : *vendorId == 0x8086 ? TGpuVendor::Intel
                                       : TGpuVendor::Other;
    // AMD's discrete cards all carry 4 GB or more; a processor's own GPU gets a carve-out
    // of a few hundred MB to 2 GB and maps the rest of its memory through GTT.
    gpu.Integrated =
        gpu.Vendor == TGpuVendor::Amd && gpu.GttTotalMB > 0 && gpu.VRamMB > 0 && gpu.VRamMB <= 2048;
    // Dropping unnamed devices keeps Name non-empty in every result.
    if (!gpu.Name.empty()) gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::optional<TNvidiaSmiGpu> ParseNvidiaSmiOutput(const std::string& output) {
  // What follows a NUL byte is not text the tool meant to print.
  const std::string_view text(output.data(), std::min(output.find('\0'), output.size()));
  if (text.empty()) return std::nullopt;
  // The first line, cut at CR LF or LF; a lone CR stays in it and is trimmed away.
  std::string line(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = Trim(line);
  if (line.empty()) return std::nullopt;
  std::vector<std::string> fields = SplitList(line, ',');
  if (fields.size() < 2) return std::nullopt;
  TNvidiaSmiGpu gpu;
  gpu.Name = Trim(fields[0]);
  // "8192 MiB" becomes "8192"; a figure that still fails to parse gives 0 instead of rejecting the
  // line.
  std::string memoryText = RemoveAll(RemoveAll(Trim(fields[1]), " MiB"), " MB");
  gpu.MemoryMB = ParseInt64(memoryText).value_or(0);
  return gpu;
}

std::optional<TNvidiaSmiGpu> QueryNvidiaSmi(const THardwareDetectOptions& options) {
  TSpawnRequest request;
  request.Argv = {options.NvidiaSmi, "--query-gpu=name,memory.total", "--format=csv,noheader"};
  // A tool still running at the limit is ended with whatever it started, so that no
  // helper of it that inherited the pipe outlives the detection; what it printed counts.
  const TTimedRunResult run = RunWithTimeLimit(request, options.NvidiaSmiTimeout);
  // Only a failure to start rejects the answer; a timed-out run is still parsed from what it
  // printed.
  if (run.SpawnError != 0) return std::nullopt;
  return ParseNvidiaSmiOutput(run.Output);
}

std::vector<std::string> StandardVulkanDriverFolders() {
  const std::string home = GetEnv("HOME");
  std::vector<std::string> roots;

  std::string configHome = GetEnv("XDG_CONFIG_HOME");
  // Falls back to $HOME/.config; with neither set, no user folder is added.
  if (configHome.empty() && !home.empty()) configHome = PathJoin(home, ".config");
  if (!configHome.empty()) roots.push_back(configHome);
  std::string configDirs = GetEnv("XDG_CONFIG_DIRS");
  for (const auto& dir : SplitList(configDirs.empty() ? "/etc/xdg" : configDirs, ':'))
    if (!dir.empty()) roots.push_back(dir);
  roots.push_back("/etc");

  std::string dataHome = GetEnv("XDG_DATA_HOME");
  if (dataHome.empty() && !home.empty()) dataHome = PathJoin(home, ".local/share");
  if (!dataHome.empty()) roots.push_back(dataHome);
  std::string dataDirs = GetEnv("XDG_DATA_DIRS");
  for (const auto& dir :
       SplitList(dataDirs.empty() ? "/usr/local/share:/usr/share" : dataDirs, ':'))
    if (!dir.empty()) roots.push_back(dir);
  roots.push_back("/usr/local/share");
  roots.push_back("/usr/share");

  std::vector<std::string> folders;
  for (const auto& root : roots) {
    std::string folder = PathJoin(root, "vulkan/icd.d");
    // The defaults can repeat /etc and the share folders; the first mention keeps its place.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  return folders;
}

bool DetectVulkan(const THardwareDetectOptions& options) {
  // Without a loadable loader, manifests do not matter.
  if (!LoaderLoads(options.VulkanLoaders)) return false;

  // The loader's own rule: an explicit driver list replaces the search of the folders.
  std::string explicitList = GetEnv("VK_DRIVER_FILES");
  if (explicitList.empty()) explicitList = GetEnv("VK_ICD_FILENAMES");
  if (!explicitList.empty()) {
    for (const auto& entry : SplitList(explicitList, ':'))
      if (ListEntryHasManifest(entry)) return true;
    // An explicit list with no usable entry gives false even if the standard folders hold
    // manifests.
    return false;
  }
  // These extra entries are checked before the folders and in addition to them.
  for (const auto& entry : SplitList(GetEnv("VK_ADD_DRIVER_FILES"), ':'))
    if (ListEntryHasManifest(entry)) return true;
  const std::vector<std::string> folders =
      options.VulkanDriverFolders ? *options.VulkanDriverFolders : StandardVulkanDriverFolders();
  for (const auto& folder : folders)
    if (FolderHasManifest(folder)) return true;
  return false;
}

THardwareInfo DetectHardware(const THardwareDetectOptions& options) {
  THardwareInfo info;
  info.CpuThreads = LogicalProcessorCount();
  info.Gpus = QueryPciGpus(options.SysfsRoot, options.PciIdsFile);
  info.HasVulkan = DetectVulkan(options);
  info.HasNvidiaGpu = std::any_of(info.Gpus.begin(), info.Gpus.end(),
                                  [](const TGpuInfo& gpu) { return gpu.IsNvidia; });

  // A successful nvidia-smi answer wins even when sysfs showed no NVIDIA adapter; otherwise the
  // first adapter whose name holds "NVIDIA" supplies the name and VRAM.
  if (std::optional<TNvidiaSmiGpu> smi = QueryNvidiaSmi(options)) {
    info.HasNvidiaGpu = true;
    info.NvidiaGpuName = smi->Name;
    info.NvidiaVRamMB = smi->MemoryMB;
  } else {
    auto nvidia = std::find_if(info.Gpus.begin(), info.Gpus.end(),
                               [](const TGpuInfo& gpu) { return gpu.IsNvidia; });
    if (nvidia != info.Gpus.end()) {
      info.NvidiaGpuName = nvidia->Name;
      info.NvidiaVRamMB = nvidia->VRamMB;
    }
  }
  // RocmMajorWanted is not set here and stays nullopt.
  info.Runtimes = DetectGpuRuntimes(options.Runtimes);
  if (const std::optional<TMemoryInfo> memory = ReadMemoryInfo(options.MeminfoFile)) {
    // Truncated to MiB; without readable figures both stay 0.
    info.RamTotalMB = memory->TotalBytes / 1048576;
    info.RamAvailableMB = memory->AvailableBytes / 1048576;
  }
  return info;
}
