/*
 * Tests the Linux hardware probe part by part on fakes: PCI adapters from a fake sysfs tree and a
 * small pci.ids, nvidia-smi as a shell script put first on PATH, Vulkan from loader names and
 * manifest folders, and the backend suggested per platform. TEnvScope swaps one environment
 * variable for a scope, and the HardwareDetectTest fixture uses it to clear the three Vulkan
 * driver variables around every test. IsolatedOptions points each option at the fake tree or at a
 * path in an empty folder, so a test sees only what it adds. The hanging-tool cases also check
 * that killed processes are gone and no descriptor stays open.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/uHardwareDetect.h"
#include "platform/uPaths.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one scope and puts the old value back.
class TEnvScope {
 public:
  // The old value is read before anything changes. Nested scopes on one name, such as the PATH set
  // inside TFakeToolDir's own, therefore unwind in reverse order back to the first value.
  TEnvScope(const char* name, const std::optional<std::string>& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not set to empty.
  ~TEnvScope() {
    if (FOld)
      ::setenv(FName.c_str(), FOld->c_str(), 1);
    else
      ::unsetenv(FName.c_str());
  }
  // Copying is removed so each saved value is restored once.
  TEnvScope(const TEnvScope&) = delete;
  TEnvScope& operator=(const TEnvScope&) = delete;

 private:
  std::string FName;
  std::optional<std::string> FOld;
};

// A small pci.ids, so names do not depend on the database version of the machine.
const char* const kPciIds =
    "10de  NVIDIA Corporation\n"
    "\t2504  GA106 [GeForce RTX 3060]\n"
    "8086  Intel Corporation\n"
    "\t4680  AlderLake-S GT1\n"
    "\t15f3  Ethernet Controller I225-V\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "abcd  nvidia lower-case vendor\n"
    "\t0001  Test Adapter\n";

// VRamBytes, when set, is written as mem_info_vram_total; when it is empty no such file exists.
struct TPciDevice {
  std::string Address;
  std::string Vendor;
  std::string Device;
  std::string Class;
  std::optional<std::string> VRamBytes;
};

// A fake sysfs tree: <root>/bus/pci/devices/<address>/{vendor,device,class,...}.
class TFakeSysfs {
 public:
  // The three bus folders are made even for an empty list, so TFakeSysfs({}) is an existing tree
  // with no devices, unlike a missing root.
  explicit TFakeSysfs(const std::vector<TPciDevice>& devices) {
    ::mkdir((FDir / "bus").c_str(), 0755);
    ::mkdir((FDir / "bus/pci").c_str(), 0755);
    ::mkdir((FDir / "bus/pci/devices").c_str(), 0755);
    for (const auto& d : devices) {
      std::string dir = FDir / ("bus/pci/devices/" + d.Address);
      WriteFile(PathJoin(dir, "vendor"), d.Vendor + "\n");
      WriteFile(PathJoin(dir, "device"), d.Device + "\n");
      WriteFile(PathJoin(dir, "class"), d.Class + "\n");
      if (d.VRamBytes) WriteFile(PathJoin(dir, "mem_info_vram_total"), *d.VRamBytes + "\n");
    }
    WriteFile(IdsFile(), kPciIds);
  }
  std::string Root() const { return FDir.Path(); }
  std::string IdsFile() const { return FDir / "pci.ids"; }

 private:
  TTempDir FDir;
};

// A folder of fake tools put first on PATH for the scope.
class TFakeToolDir {
 public:
  // FDir is declared before FPath, so the folder exists when its path is put at the head of PATH.
  // With PATH unset, /usr/bin:/bin follows it so the scripts' sleep is still found.
  TFakeToolDir()
      : FPath("PATH",
              FDir.Path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {}
  // The #!/bin/sh line and mode 0755 make the file runnable by name.
  void AddScript(const std::string& name, const std::string& body) {
    std::string path = FDir / name;
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // tools / "" names the folder itself, used below as a PATH that holds no nvidia-smi.
  std::string operator/(const std::string& name) const { return FDir / name; }

 private:
  TTempDir FDir;
  TEnvScope FPath;
};

// A loader that dlopen accepts (the C library is always loadable) and one that is missing.
const std::vector<std::string> kPresentLoader = {"libc.so.6"};
// A path inside a temporary folder that never holds that file, so loading it fails.
std::vector<std::string> MissingLoader(const TTempDir& dir) { return {dir / "libvulkan.so.1"}; }

// Options that see nothing of the real machine unless a test adds it.
THardwareDetectOptions IsolatedOptions(const TFakeSysfs& sysfs, const TTempDir& empty) {
  // No driver folders and a missing loader leave Vulkan absent, and NvidiaSmi names a file that
  // does not exist. Unless a test replaces a field, nothing outside the fakes is read.
  THardwareDetectOptions options;
  options.SysfsRoot = sysfs.Root();
  options.PciIdsFile = sysfs.IdsFile();
  options.VulkanLoaders = MissingLoader(empty);
  options.VulkanDriverFolders = std::vector<std::string>{};
  options.NvidiaSmi = empty / "no-nvidia-smi";
  return options;
}

// kill with signal 0 only tests whether the pid exists, and a zombie still does, so
// /proc/<pid>/stat is read. The state letter is two characters past the last ')', taken last
// because the name in parentheses may itself hold ')' or blanks; for "42 (sleep) Z ..." that
// letter is Z. A read with no ')' also counts as gone.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // An orphan killed with the tool may sit as a zombie until its new parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  return close == std::string::npos || (close + 2 < content.size() && content[close + 2] == 'Z');
}

bool WaitUntilGone(pid_t pid, std::chrono::milliseconds timeout) {
  return WaitUntil([pid] { return ProcessGone(pid); }, timeout);
}

// An empty read gives -1, which the caller's ASSERT_GT rejects; std::stol stops at the newline
// echo wrote.
pid_t ReadPid(const std::string& path) {
  std::string text = ReadFile(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// kIntelNic is the one entry with class 0x020000, which the adapter list leaves out.
const TPciDevice kNvidia{"0000:01:00.0", "0x10de", "0x2504", "0x030000", std::nullopt};
const TPciDevice kIntel{"0000:00:02.0", "0x8086", "0x4680", "0x030000", std::nullopt};
const TPciDevice kIntelNic{"0000:03:00.0", "0x8086", "0x15f3", "0x020000", std::nullopt};
// 17163091968 bytes is 16368 × 1048576.
const TPciDevice kAmd{"0000:0c:00.0", "0x1002", "0x73bf", "0x030000", std::string("17163091968")};

// Members are built in declaration order and undone in reverse, so each test starts with the three
// variables unset and ends with them restored. FEmpty gives every test an empty folder for missing
// paths.
class HardwareDetectTest : public ::testing::Test {
 protected:
  // The user's Vulkan variables must not decide the Vulkan cases.
  TEnvScope FDriverFiles{"VK_DRIVER_FILES", std::nullopt};
  TEnvScope FIcdFilenames{"VK_ICD_FILENAMES", std::nullopt};
  TEnvScope FAddDriverFiles{"VK_ADD_DRIVER_FILES", std::nullopt};
  TTempDir FEmpty;
};

// ---- Adapter list -----------------------------------------------------------------------

TEST_F(HardwareDetectTest, AdaptersAreDisplayDevicesInBusOrderWithNames) {
  // The devices are given as 01, 03, 00:02, 0c and come back sorted by address: 00:02, 01, 0c,
  // with the NIC dropped. Each name is the vendor's name and the device's name from pci.ids,
  // joined by a blank.
  TFakeSysfs sysfs({kNvidia, kIntelNic, kIntel, kAmd});
  auto gpus = QueryPciGpus(sysfs.Root(), sysfs.IdsFile());
  ASSERT_EQ(gpus.size(), 3u);  // the network controller is no display device
  EXPECT_EQ(gpus[0].Name, "Intel Corporation AlderLake-S GT1");
  EXPECT_FALSE(gpus[0].IsNvidia);
  EXPECT_EQ(gpus[0].VRamMB, 0);
  EXPECT_EQ(gpus[1].Name, "NVIDIA Corporation GA106 [GeForce RTX 3060]");
  EXPECT_TRUE(gpus[1].IsNvidia);
  EXPECT_EQ(gpus[1].VRamMB, 0);  // the NVIDIA driver gives no memory figure in sysfs
  EXPECT_EQ(gpus[2].Name,
            "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  EXPECT_EQ(gpus[2].VRamMB, 16368);  // 17163091968 bytes, truncated
  EXPECT_FALSE(gpus[2].IsNvidia);
}

TEST_F(HardwareDetectTest, AdapterEdgeCases) {
  // Classes 0x038000 and 0x030200 are kept. An unknown device gives the vendor name and Device
  // 9999, and an unknown vendor gives Device fff0:0002. 1048575 bytes is one byte short of a MiB
  // and truncates to 0.
  TFakeSysfs sysfs({
      {"0000:01:00.0", "0xabcd", "0x0001", "0x038000",
       std::string("junk")},  // "3D controller" class
      {"0000:02:00.0", "0x10de", "0x9999", "0x030200",
       std::nullopt},  // device unknown to the database
      {"0000:03:00.0", "0xfff0", "0x0002", "0x030000", std::string("1048575")},
      {"0000:04:00.0", "garbage", "0x0002", "0x030000", std::nullopt},  // unreadable ids: skipped
  });
  auto gpus = QueryPciGpus(sysfs.Root(), sysfs.IdsFile());
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].Name, "nvidia lower-case vendor Test Adapter");
  EXPECT_TRUE(gpus[0].IsNvidia);  // any letter case
  EXPECT_EQ(gpus[0].VRamMB, 0);   // an unreadable figure is 0, the adapter stays
  EXPECT_EQ(gpus[1].Name, "NVIDIA Corporation Device 9999");
  EXPECT_TRUE(gpus[1].IsNvidia);
  EXPECT_EQ(gpus[2].Name, "Device fff0:0002");
  EXPECT_EQ(gpus[2].VRamMB, 0);
}

TEST_F(HardwareDetectTest, NoDisplayDeviceOrNoSysfsGivesNoAdapters) {
  TFakeSysfs sysfs({kIntelNic});
  EXPECT_TRUE(QueryPciGpus(sysfs.Root(), sysfs.IdsFile()).empty());
  // A root that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(QueryPciGpus(FEmpty / "missing", sysfs.IdsFile()).empty());
}

// ---- nvidia-smi, through DetectHardware --------------------------------------------------

struct TSmiCase {
  const char* Label;
  const char* Output;  // printed by the fake tool as it is
  bool HasNvidia;
  const char* Name;
  int64_t VRamMB;
};

// Inherits the cleared Vulkan variables and FEmpty of HardwareDetectTest.
class NvidiaSmiTest : public HardwareDetectTest, public ::testing::WithParamInterface<TSmiCase> {};

// The adapter list holds an NVIDIA card (0 MiB in sysfs) and an Intel one; the tool's
// answer, when it gives one, decides the NVIDIA figures.
TEST_P(NvidiaSmiTest, FirstLineDecides) {
  const TSmiCase& c = GetParam();
  TFakeToolDir tools;
  // Output is placed between single quotes as printf's format, so each \n, \r and \0 of the table
  // reaches printf as an escape and comes out as a newline, a carriage return or a NUL.
  tools.AddScript("nvidia-smi", std::string("printf '") + c.Output + "'\n");
  TFakeSysfs sysfs({kIntel, kNvidia});
  auto options = IsolatedOptions(sysfs, FEmpty);
  options.NvidiaSmi = "nvidia-smi";  // looked up on PATH
  THardwareInfo info = DetectHardware(options);
  EXPECT_EQ(info.HasNvidiaGpu, c.HasNvidia);
  EXPECT_EQ(info.NvidiaGpuName, c.Name);
  EXPECT_EQ(info.NvidiaVRamMB, c.VRamMB);
  // The tool's answer changes only the NVIDIA fields, never the adapter list.
  EXPECT_EQ(info.Gpus.size(), 2u);
}

const char* const kAdapterName = "NVIDIA Corporation GA106 [GeForce RTX 3060]";

// Only the first line is read: a name before the first comma and a size after it, both trimmed, in
// MiB or MB. A first line with a comma always gives a result, even for an error text, or for [N/A]
// with size 0. A blank or comma-less first line gives none, so the first NVIDIA adapter's name and
// its sysfs 0 are used, even if a valid second line follows.
INSTANTIATE_TEST_SUITE_P(
    Answers, NvidiaSmiTest,
    ::testing::Values(
        TSmiCase{"MiB", "NVIDIA GeForce RTX 3060, 12288 MiB\\n", true, "NVIDIA GeForce RTX 3060",
                 12288},
        TSmiCase{"SecondGpuIgnored",
                 "NVIDIA GeForce RTX 3060, 12288 MiB\\r\\nNVIDIA GeForce RTX 4090, 24564 MiB\\r\\n",
                 true, "NVIDIA GeForce RTX 3060", 12288},
        TSmiCase{"MB", "Tesla T4, 8192 MB\\n", true, "Tesla T4", 8192},
        TSmiCase{"NotAvailable", "NVIDIA GeForce RTX 3060, [N/A]\\n", true,
                 "NVIDIA GeForce RTX 3060", 0},
        TSmiCase{"BlanksAroundAndNoNewline", "  \\tQuadro P400 ,  2048 MiB  ", true, "Quadro P400",
                 2048},
        TSmiCase{"ErrorWithComma", "Failed to initialize NVML, driver mismatch\\n", true,
                 "Failed to initialize NVML", 0},
        // No result: the adapter list's NVIDIA entry gives the figures.
        TSmiCase{"NoComma",
                 "NVIDIA-SMI has failed because it could not communicate with the driver\\n", true,
                 kAdapterName, 0},
        TSmiCase{"OnlyBlankLines", "\\n  \\r\\n\\n", true, kAdapterName, 0},
        TSmiCase{"FirstLineBlank", "\\nNVIDIA GeForce RTX 3060, 12288 MiB\\n", true, kAdapterName,
                 0},
        TSmiCase{"Silent", "", true, kAdapterName, 0},
        // A NUL byte ends the text: the comma after it does not count.
        TSmiCase{"NulBeforeComma", "Tesla T4\\0, 8192 MiB\\n", true, kAdapterName, 0},
        TSmiCase{"NulFirst", "\\0Tesla T4, 8192 MiB\\n", true, kAdapterName, 0}),
    [](const auto& info) { return std::string(info.param.Label); });

// The tool's answer alone sets HasNvidiaGpu. Vulkan is absent under IsolatedOptions, so the
// one-argument RecommendedBackend gives CUDA, as the table below does for NVIDIA without Vulkan on
// Linux x64 and Windows.
TEST_F(HardwareDetectTest, NvidiaSmiWithoutNvidiaAdapterStillCounts) {
  TFakeToolDir tools;
  tools.AddScript("nvidia-smi", "echo 'NVIDIA GeForce RTX 3060, 12288 MiB'\n");
  TFakeSysfs sysfs({kIntel});
  auto options = IsolatedOptions(sysfs, FEmpty);
  options.NvidiaSmi = "nvidia-smi";
  THardwareInfo info = DetectHardware(options);
  EXPECT_TRUE(info.HasNvidiaGpu);
  EXPECT_EQ(info.NvidiaGpuName, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(info.NvidiaVRamMB, 12288);
  EXPECT_EQ(RecommendedBackend(info), TLlamaBackend::lbCuda);
}

TEST_F(HardwareDetectTest, ToolReceivesTheQueryArguments) {
  TFakeToolDir tools;
  // The script writes each argument followed by | into args, so the expected text shows exactly
  // two arguments, in order.
  tools.AddScript("nvidia-smi",
                  "printf '%s|' \"$@\" > '" + (tools / "args") + "'\necho 'X, 1 MiB'\n");
  TFakeSysfs sysfs({});
  auto options = IsolatedOptions(sysfs, FEmpty);
  options.NvidiaSmi = "nvidia-smi";
  DetectHardware(options);
  EXPECT_EQ(ReadFile(tools / "args"), "--query-gpu=name,memory.total|--format=csv,noheader|");
}

TEST_F(HardwareDetectTest, ToolMissingLeavesTheAdapterListToDecide) {
  TFakeToolDir tools;  // holds no nvidia-smi
  // PATH now holds only the empty tool folder, so the bare name nvidia-smi resolves to nothing.
  TEnvScope path("PATH", tools / "");
  // The third adapter is NVIDIA too, with 4096 MiB in sysfs. The first in bus order, 01, is taken,
  // so the figure is 0 rather than 4096.
  TFakeSysfs sysfs({kIntel,
                    kNvidia,
                    {"0000:02:00.0", "0x10de", "0x9999", "0x030000", std::string("4294967296")}});
  auto options = IsolatedOptions(sysfs, FEmpty);
  options.NvidiaSmi = "nvidia-smi";
  THardwareInfo info = DetectHardware(options);
  EXPECT_TRUE(info.HasNvidiaGpu);
  // The first NVIDIA adapter in list order.
  EXPECT_EQ(info.NvidiaGpuName, kAdapterName);
  EXPECT_EQ(info.NvidiaVRamMB, 0);

  // Replacing the root alone is enough: with no NVIDIA adapter and no tool, every NVIDIA field
  // stays empty.
  TFakeSysfs intelOnly({kIntel});
  options.SysfsRoot = intelOnly.Root();
  info = DetectHardware(options);
  EXPECT_FALSE(info.HasNvidiaGpu);
  EXPECT_EQ(info.NvidiaGpuName, "");
  EXPECT_EQ(info.NvidiaVRamMB, 0);
  EXPECT_EQ(info.CpuThreads, LogicalProcessorCount());
}

// Long enough for a script to start and print, short enough to keep the table at about
// a second; the real deadline is the option's default.
constexpr auto kShortDeadline = 400ms;

// A hanging tool is ended at the deadline; what it printed before is used, and neither
// it nor a helper it started is left running.
TEST_F(HardwareDetectTest, HangingToolIsKilledAtTheDeadline) {
  struct TCase {
    const char* Label;
    std::string Body;
    bool HasResult;
  };
  TFakeToolDir tools;
  // Each script writes into pid the process that must be gone after detection. That is the shell
  // itself when exec replaces it with sleep, and the background helper's $! otherwise.
  const std::string pidFile = tools / "pid";
  const std::vector<TCase> cases = {
      {"exec sleep", "echo $$ > '" + pidFile + "'\nexec sleep 1000\n", false},
      {"printed, then hangs",
       "echo $$ > '" + pidFile + "'\necho 'NVIDIA GeForce RTX 3060, 12288 MiB'\nexec sleep 1000\n",
       true},
      // The helper inherits the pipe and would keep it open after the script is killed.
      {"helper holds the pipe", "sleep 1000 &\necho $! > '" + pidFile + "'\nwait\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    ::unlink(pidFile.c_str());
    tools.AddScript("nvidia-smi", c.Body);
    TFakeSysfs sysfs({});
    auto options = IsolatedOptions(sysfs, FEmpty);
    options.NvidiaSmi = "nvidia-smi";
    options.NvidiaSmiTimeout = kShortDeadline;
    // Counted before and after, so a pipe left open by the killed tool shows as a difference.
    const int descriptorsBefore = OpenDescriptorCount();
    auto start = std::chrono::steady_clock::now();
    THardwareInfo info = DetectHardware(options);
    // Only a lower bound is checked: the tool gets its whole deadline before it is ended.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShortDeadline);  // the tool had its time
    // The printed line is used although the tool never exits; the other cases give no result.
    EXPECT_EQ(info.HasNvidiaGpu, c.HasResult);
    if (c.HasResult) {
      EXPECT_EQ(info.NvidiaVRamMB, 12288);
    }
    pid_t pid = ReadPid(pidFile);
    ASSERT_GT(pid, 0);
    // The killed process gets up to 5 s to go, and a zombie counts as gone.
    EXPECT_TRUE(WaitUntilGone(pid, 5s));
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
  }
}

TEST_F(HardwareDetectTest, ShorterTimeoutIsHonoured) {
  TFakeToolDir tools;
  tools.AddScript("nvidia-smi", "exec sleep 1000\n");
  TFakeSysfs sysfs({});
  auto options = IsolatedOptions(sysfs, FEmpty);
  options.NvidiaSmi = "nvidia-smi";
  options.NvidiaSmiTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  // QueryNvidiaSmi alone gives an empty optional when the tool is ended with nothing printed,
  // after at least the 300 ms asked for.
  EXPECT_FALSE(QueryNvidiaSmi(options).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// ---- Vulkan -------------------------------------------------------------------------------

TEST_F(HardwareDetectTest, VulkanNeedsLoaderAndManifest) {
  // A file ending in .json counts as a manifest and readme.txt does not. folder.json is a
  // directory beside a real manifest, and the with folder must still count.
  TTempDir drivers;
  WriteFile(drivers / "with/icd.d/nvidia_icd.json", "{}");
  WriteFile(drivers / "other/icd.d/readme.txt", "not a manifest");
  ::mkdir((drivers / "with/icd.d/folder.json").c_str(), 0755);
  const std::string withManifest = drivers / "with/icd.d";
  const std::string withoutManifest = drivers / "other/icd.d";

  struct TCase {
    const char* Label;
    std::vector<std::string> Loaders;
    std::vector<std::string> Folders;
    bool Expected;
  };
  // Loaders are tried in order and any one that loads is enough; missing folders are skipped. A
  // loader and a manifest are both needed, and an empty list of either gives false.
  const std::vector<TCase> cases = {
      {"loader missing", MissingLoader(FEmpty), {withManifest}, false},
      {"no loader at all", {}, {withManifest}, false},
      {"loader, no manifest", kPresentLoader, {withoutManifest, drivers / "missing"}, false},
      {"loader, no folders", kPresentLoader, {}, false},
      {"both", kPresentLoader, {withoutManifest, withManifest}, true},
      {"second loader candidate", {FEmpty / "libvulkan.so.1", "libc.so.6"}, {withManifest}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    THardwareDetectOptions options;
    options.VulkanLoaders = c.Loaders;
    options.VulkanDriverFolders = c.Folders;
    EXPECT_EQ(DetectVulkan(options), c.Expected);
  }
}

TEST_F(HardwareDetectTest, VulkanDriverListVariablesReplaceTheFolders) {
  TTempDir drivers;
  WriteFile(drivers / "a/intel_icd.x86_64.json", "{}");
  WriteFile(drivers / "b/lvp_icd.x86_64.json", "{}");
  THardwareDetectOptions options;
  options.VulkanLoaders = kPresentLoader;
  options.VulkanDriverFolders = std::vector<std::string>{drivers / "a"};
  // Folder a alone finds a manifest, so each false below comes from the variable replacing the
  // folders.
  ASSERT_TRUE(DetectVulkan(options));

  struct TCase {
    const char* Variable;
    std::string Value;
    bool Expected;
  };
  // Entries are colon-separated and may be files or folders. One existing entry is enough, and a
  // listed file that does not exist gives false.
  const std::vector<TCase> cases = {
      {"VK_DRIVER_FILES", drivers / "missing.json",
       false},  // the folder with a manifest is not searched
      {"VK_DRIVER_FILES", drivers / "missing.json:" + (drivers / "b/lvp_icd.x86_64.json"), true},
      {"VK_DRIVER_FILES", drivers / "b", true},  // a folder in the list
      {"VK_ICD_FILENAMES", drivers / "missing.json", false},
      {"VK_ICD_FILENAMES", drivers / "b/lvp_icd.x86_64.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Variable) + "=" + c.Value);
    // Restored at the end of each iteration, before the next variable is set.
    TEnvScope variable(c.Variable, c.Value);
    EXPECT_EQ(DetectVulkan(options), c.Expected);
  }

  // Listed drivers still need the loader.
  TEnvScope variable("VK_DRIVER_FILES", drivers / "b/lvp_icd.x86_64.json");
  options.VulkanLoaders = MissingLoader(FEmpty);
  EXPECT_FALSE(DetectVulkan(options));
}

// With XDG_CONFIG_HOME and XDG_CONFIG_DIRS unset, $HOME/.config and /etc/xdg are used, then /etc.
// XDG_DATA_HOME and each XDG_DATA_DIRS entry follow in order, and /usr/local/share comes last
// although the data dirs set here leave it out; vulkan/icd.d is appended to each.
TEST_F(HardwareDetectTest, StandardDriverFoldersFollowXdg) {
  TEnvScope home("HOME", std::string("/home/u"));
  TEnvScope configHome("XDG_CONFIG_HOME", std::nullopt);
  TEnvScope configDirs("XDG_CONFIG_DIRS", std::nullopt);
  TEnvScope dataHome("XDG_DATA_HOME", std::string("/data/home"));
  TEnvScope dataDirs("XDG_DATA_DIRS", std::string("/opt/share:/usr/share"));
  std::vector<std::string> expected = {
      "/home/u/.config/vulkan/icd.d", "/etc/xdg/vulkan/icd.d",   "/etc/vulkan/icd.d",
      "/data/home/vulkan/icd.d",      "/opt/share/vulkan/icd.d", "/usr/share/vulkan/icd.d",
      "/usr/local/share/vulkan/icd.d"};
  EXPECT_EQ(StandardVulkanDriverFolders(), expected);
}

// ---- Recommendation --------------------------------------------------------------------------

TEST(RecommendedBackendTest, AnInstallableBackendAndWhy) {
  struct TCase {
    TAssetPlatform Platform;
    bool Nvidia;
    bool Vulkan;
    TLlamaBackend Expected;
    const char* Reason;
  };
  const auto onLinux = TAssetPlatform::LinuxX64;
  const auto onWindows = TAssetPlatform::WindowsX64;
  for (const TCase& c : {
           // No CUDA build for Linux: an NVIDIA GPU goes through Vulkan when it can.
           TCase{onLinux, true, true, TLlamaBackend::lbVulkan, "GPU NVIDIA"},
           TCase{onLinux, true, false, TLlamaBackend::lbCuda, "GPU NVIDIA, nessun driver Vulkan"},
           TCase{onLinux, false, true, TLlamaBackend::lbVulkan, "driver Vulkan presente"},
           TCase{onLinux, false, false, TLlamaBackend::lbCpu, "nessuna GPU utilizzabile"},
           TCase{TAssetPlatform::LinuxArm64, true, true, TLlamaBackend::lbVulkan, "GPU NVIDIA"},
           // Elsewhere the order stays: NVIDIA, then Vulkan, then the CPU.
           TCase{onWindows, true, true, TLlamaBackend::lbCuda, "GPU NVIDIA"},
           TCase{onWindows, true, false, TLlamaBackend::lbCuda, "GPU NVIDIA"},
           TCase{onWindows, false, true, TLlamaBackend::lbVulkan, "driver Vulkan presente"},
           TCase{onWindows, false, false, TLlamaBackend::lbCpu, "nessuna GPU utilizzabile"},
       }) {
    THardwareInfo info;
    info.HasNvidiaGpu = c.Nvidia;
    info.HasVulkan = c.Vulkan;
    // Cast so the platform prints as a number in failure messages.
    const auto platform = static_cast<int>(c.Platform);
    EXPECT_EQ(RecommendedBackend(info, c.Platform), c.Expected) << platform << c.Nvidia << c.Vulkan;
    EXPECT_EQ(RecommendationReason(info, c.Platform), c.Reason) << platform << c.Nvidia << c.Vulkan;
    // The member function takes no platform, so it is compared only on the row of the platform the
    // tests run on.
    if (c.Platform == CurrentAssetPlatform()) {
      EXPECT_EQ(info.RecommendedBackend(), c.Expected);
    }
  }
}

TEST_F(HardwareDetectTest, DetectionPutsThePartsTogether) {
  TTempDir drivers;
  WriteFile(drivers / "icd.d/radeon_icd.json", "{}");
  TFakeSysfs sysfs({kAmd});
  auto options = IsolatedOptions(sysfs, FEmpty);
  options.VulkanLoaders = kPresentLoader;
  options.VulkanDriverFolders = std::vector<std::string>{drivers / "icd.d"};
  // The pieces land in one THardwareInfo: 16368 MiB from sysfs, HasVulkan from the manifest and
  // loader, and no NVIDIA.
  THardwareInfo info = DetectHardware(options);
  EXPECT_EQ(info.CpuThreads, LogicalProcessorCount());
  ASSERT_EQ(info.Gpus.size(), 1u);
  EXPECT_EQ(info.Gpus[0].VRamMB, 16368);
  EXPECT_TRUE(info.HasVulkan);
  EXPECT_FALSE(info.HasNvidiaGpu);
  EXPECT_EQ(info.RecommendedBackend(), TLlamaBackend::lbVulkan);
}

// The real machine: whatever it has, detection ends in bounded time and gives sane figures.
TEST_F(HardwareDetectTest, RealMachineDetectionIsSane) {
  // Default options read the real machine, so only bounds are checked: at least one CPU thread,
  // named adapters with no negative memory, and empty NVIDIA fields when none is found.
  THardwareInfo info = DetectHardware();
  EXPECT_GE(info.CpuThreads, 1);
  for (const auto& gpu : info.Gpus) {
    EXPECT_FALSE(gpu.Name.empty());
    EXPECT_GE(gpu.VRamMB, 0);
  }
  if (!info.HasNvidiaGpu) {
    EXPECT_EQ(info.NvidiaGpuName, "");
    EXPECT_EQ(info.NvidiaVRamMB, 0);
  }
}

}  // namespace
