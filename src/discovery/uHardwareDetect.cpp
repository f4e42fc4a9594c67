#include "discovery/uHardwareDetect.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "core/uText.h"
#include "discovery/uMemoryInfo.h"
#include "discovery/uPciNames.h"
#include "platform/uPaths.h"
#include "platform/uProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Blanks and control characters, as the tool's answer is trimmed.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlankOrControl(text[begin])) ++begin;
  while (end > begin && IsBlankOrControl(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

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
  if (!in || !std::getline(in, line)) return {};
  return Trim(line);
}

// A number as sysfs writes it: "0x10de", "0x030000" or decimal "8589934592".
bool ParseUnsigned(const std::string& text, unsigned long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0' && text[0] != '-';
}

bool TryParseInt64(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0' || IsBlankOrControl(text[0])) return false;
  value = parsed;
  return true;
}

std::vector<std::string> SplitList(const std::string& text, char delimiter) {
  std::vector<std::string> parts;
  std::size_t start = 0;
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

// ---- nvidia-smi ----------------------------------------------------------------------

// Children of `pid` (all its threads), from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> result;
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(taskDir.c_str());
  if (!dir) return result;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(taskDir + "/" + entry->d_name + "/children");
    for (long child; in >> child;) result.push_back(static_cast<pid_t>(child));
  }
  ::closedir(dir);
  return result;
}

// Ends the tool and whatever it started: a helper of it that inherited the pipe must not
// outlive the detection. Each process is stopped before its children are listed, so none
// can start new ones meanwhile.
void KillProcessTree(TChildProcess& child) {
  std::vector<pid_t> pending{child.Pid()};
  std::vector<pid_t> stopped;
  std::set<pid_t> seen;
  while (!pending.empty() && stopped.size() < 4096) {
    pid_t pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    if (::kill(pid, SIGSTOP) != 0) continue;
    stopped.push_back(pid);
    for (pid_t grandChild : ChildrenOf(pid)) pending.push_back(grandChild);
  }
  for (pid_t pid : stopped)
    if (pid != child.Pid()) ::kill(pid, SIGKILL);
  child.Kill();
}

// Reads the tool's output until it closes it or the deadline passes.
std::string ReadUntil(int fd, Clock::time_point deadline) {
  std::string output;
  char buffer[4095];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // the loop head sees the deadline
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    // Each chunk counts up to its first NUL byte.
    std::size_t length = static_cast<std::size_t>(got);
    const char* nul = static_cast<const char*>(std::memchr(buffer, '\0', length));
    output.append(buffer, nul ? static_cast<std::size_t>(nul - buffer) : length);
  }
  return output;
}

bool ParseNvidiaSmiOutput(const std::string& output, std::string& name, int64_t& memoryMB) {
  if (output.empty()) return false;
  // The first line, cut at CR LF or LF; a lone CR stays in it and is trimmed away.
  std::size_t lineEnd = output.find('\n');
  std::string line = output.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = Trim(line);
  if (line.empty()) return false;
  std::vector<std::string> fields = SplitList(line, ',');
  if (fields.size() < 2) return false;
  name = Trim(fields[0]);
  std::string memoryText = RemoveAll(RemoveAll(Trim(fields[1]), " MiB"), " MB");
  if (!TryParseInt64(memoryText, memoryMB)) memoryMB = 0;
  return true;
}

// ---- Vulkan ----------------------------------------------------------------------------

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWithJson(const char* name) {
  std::size_t length = std::strlen(name);
  return length > 5 && std::strcmp(name + length - 5, ".json") == 0;
}

// A folder holding at least one manifest (*.json, a file or a link to one).
bool FolderHasManifest(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (EndsWithJson(entry->d_name) && IsRegularFile(PathJoin(folder, entry->d_name))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// An entry of VK_DRIVER_FILES and the like: a manifest file, or a folder of them.
bool ListEntryHasManifest(const std::string& entry) {
  if (entry.empty()) return false;
  return IsRegularFile(entry) || FolderHasManifest(entry);
}

bool LoaderLoads(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    if (void* handle = ::dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      ::dlclose(handle);
      return true;
    }
  }
  return false;
}

}  // namespace

TLlamaBackend RecommendedBackend(const THardwareInfo& info) {
  if (info.HasNvidiaGpu) return TLlamaBackend::lbCuda;
  if (info.HasVulkan) return TLlamaBackend::lbVulkan;
  return TLlamaBackend::lbCpu;
}

TLlamaBackend THardwareInfo::RecommendedBackend() const { return ::RecommendedBackend(*this); }

std::vector<TGpuInfo> QueryPciGpus(const std::string& sysfsRoot, const std::string& pciIdsFile) {
  std::vector<TGpuInfo> gpus;
  const std::string devicesDir = PathJoin(sysfsRoot, "bus/pci/devices");
  std::vector<std::string> entries;
  if (DIR* dir = ::opendir(devicesDir.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') entries.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  // Entries are PCI addresses ("0000:01:00.0"); sorted they give the bus order lspci shows.
  std::sort(entries.begin(), entries.end());

  std::optional<TPciNames> names;
  for (const auto& entry : entries) {
    const std::string deviceDir = PathJoin(devicesDir, entry);
    unsigned long long classCode = 0, vendorId = 0, deviceId = 0;
    if (!ParseUnsigned(ReadAttribute(PathJoin(deviceDir, "class")), classCode)) continue;
    if ((classCode >> 16) != 0x03) continue;  // display controllers only
    if (!ParseUnsigned(ReadAttribute(PathJoin(deviceDir, "vendor")), vendorId) ||
        vendorId > 0xffff ||
        !ParseUnsigned(ReadAttribute(PathJoin(deviceDir, "device")), deviceId) || deviceId > 0xffff)
      continue;
    if (!names) names.emplace(pciIdsFile);
    TGpuInfo gpu;
    gpu.Name = names->DeviceName(static_cast<uint16_t>(vendorId), static_cast<uint16_t>(deviceId));
    unsigned long long vramBytes = 0;
    if (ParseUnsigned(ReadAttribute(PathJoin(deviceDir, "mem_info_vram_total")), vramBytes))
      gpu.VRamMB = static_cast<int64_t>(vramBytes / 1048576);
    gpu.IsNvidia = ContainsNvidia(gpu.Name);
    if (!gpu.Name.empty()) gpus.push_back(std::move(gpu));
  }
  return gpus;
}

bool QueryNvidiaSmi(const THardwareDetectOptions& options, std::string& name, int64_t& memoryMB) {
  name.clear();
  memoryMB = 0;
  const Clock::time_point deadline = Clock::now() + options.NvidiaSmiTimeout;

  TSpawnRequest request;
  request.Argv = {options.NvidiaSmi, "--query-gpu=name,memory.total", "--format=csv,noheader"};
  int errorCode = 0;
  std::optional<TChildProcess> child = TChildProcess::Spawn(request, errorCode);
  if (!child) return false;

  std::string output = ReadUntil(child->ReadFd(), deadline);
  child->CloseReadFd();
  // The tool may have closed its output and still be running: it gets what is left of
  // the time, then it is ended.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (!child->WaitFor(std::max(left, std::chrono::milliseconds(0)))) {
    KillProcessTree(*child);
    child->WaitFor(std::chrono::milliseconds(3000));
  }

  std::string parsedName;
  int64_t parsedMemory = 0;
  if (!ParseNvidiaSmiOutput(output, parsedName, parsedMemory)) return false;
  name = std::move(parsedName);
  memoryMB = parsedMemory;
  return true;
}

std::vector<std::string> StandardVulkanDriverFolders() {
  const std::string home = GetEnv("HOME");
  std::vector<std::string> roots;

  std::string configHome = GetEnv("XDG_CONFIG_HOME");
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
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  return folders;
}

bool DetectVulkan(const THardwareDetectOptions& options) {
  if (!LoaderLoads(options.VulkanLoaders)) return false;

  // The loader's own rule: an explicit driver list replaces the search of the folders.
  std::string explicitList = GetEnv("VK_DRIVER_FILES");
  if (explicitList.empty()) explicitList = GetEnv("VK_ICD_FILENAMES");
  if (!explicitList.empty()) {
    for (const auto& entry : SplitList(explicitList, ':'))
      if (ListEntryHasManifest(entry)) return true;
    return false;
  }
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

  std::string smiName;
  int64_t smiMemory = 0;
  if (QueryNvidiaSmi(options, smiName, smiMemory)) {
    info.HasNvidiaGpu = true;
    info.NvidiaGpuName = smiName;
    info.NvidiaVRamMB = smiMemory;
  } else {
    auto nvidia = std::find_if(info.Gpus.begin(), info.Gpus.end(),
                               [](const TGpuInfo& gpu) { return gpu.IsNvidia; });
    if (nvidia != info.Gpus.end()) {
      info.NvidiaGpuName = nvidia->Name;
      info.NvidiaVRamMB = nvidia->VRamMB;
    }
  }
  if (const std::optional<TMemoryInfo> memory = ReadMemoryInfo(options.MeminfoFile)) {
    info.RamTotalMB = memory->TotalBytes / 1048576;
    info.RamAvailableMB = memory->AvailableBytes / 1048576;
  }
  return info;
}
