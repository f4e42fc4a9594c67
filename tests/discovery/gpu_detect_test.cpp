// AMD and Intel GPUs on Linux on fake system trees: their memory as the drivers state it
// in sysfs, the ROCm and OpenVINO runtimes by their library files, and the backend
// suggested for each machine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/uNumberFormat.h"
#include "discovery/uGpuRuntimes.h"
#include "discovery/uHardwareDetect.h"
#include "discovery/uModelFit.h"
#include "support/TestSupport.h"

namespace {

// Bytes in a MiB, for comparing UsableVramBytes with the expected MiB figures.
constexpr int64_t kMiB = 1048576;

// Holds only the vendors and devices the adapters below use, so names never depend on the
// machine's own database.
const char* const kPciIds =
    "10de  NVIDIA Corporation\n"
    "\t2504  GA106 [GeForce RTX 3060]\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
    "\t15bf  Phoenix1\n"
    "8086  Intel Corporation\n"
    "\t56a0  DG2 [Arc A770]\n"
    "\t4680  AlderLake-S GT1\n";

// One display adapter and the files its driver writes beside it.
struct TAdapter {
  std::string Address, Vendor, Device;
  std::vector<std::pair<std::string, std::string>> Files;
};

// 21458059264 bytes is exactly 20464 MiB. The 1024 MiB in use does not lower the usable figure
// expected below.
const TAdapter kRadeon{"0000:03:00.0",
                       "0x1002",
                       "0x744c",
                       {{"mem_info_vram_total", "21458059264"},
                        {"mem_info_vram_used", "1073741824"},
                        {"mem_info_gtt_total", "16777216000"},
                        {"mem_info_gtt_used", "20971520"}}};
// A 512 MiB carve-out with 100 MiB in use, and 15360 MiB of GTT with 1024 MiB in use. The expected
// usable figure is (512 - 100) + (15360 - 1024) = 14748 MiB.
const TAdapter kApu{"0000:c4:00.0",
                    "0x1002",
                    "0x15bf",
                    {{"mem_info_vram_total", "536870912"},
                     {"mem_info_vram_used", "104857600"},
                     {"mem_info_gtt_total", "16106127360"},
                     {"mem_info_gtt_used", "1073741824"}}};
// Two tiles of 8192 MiB each are summed to 16384; tile0/gt0/name is no memory figure.
const TAdapter kArc{"0000:03:00.0",
                    "0x8086",
                    "0x56a0",
                    {{"tile0/physical_vram_size_bytes", "8589934592"},
                     {"tile1/physical_vram_size_bytes", "8589934592"},
                     {"tile0/gt0/name", "gt0"}}};
// These adapters have no memory files, so sysfs gives no figure for them.
const TAdapter kIntelIgpu{"0000:00:02.0", "0x8086", "0x4680", {}};
const TAdapter kNvidia{"0000:01:00.0", "0x10de", "0x2504", {}};

// A machine: sysfs, a root for the library folders, and a Vulkan driver or not.
class TFakeMachine {
 public:
  // Each adapter gets vendor, device and class 0x030000 under bus/pci/devices/<address>, so two
  // adapters need different addresses. A Vulkan manifest is always written into icd.d, and whether
  // Vulkan is seen then rests on the loader chosen in Options.
  explicit TFakeMachine(const std::vector<TAdapter>& adapters) {
    for (const TAdapter& adapter : adapters) {
      const std::string dir = FSysfs / ("bus/pci/devices/" + adapter.Address);
      WriteFile(dir + "/vendor", adapter.Vendor + "\n");
      WriteFile(dir + "/device", adapter.Device + "\n");
      WriteFile(dir + "/class", "0x030000\n");
      for (const auto& [name, content] : adapter.Files) WriteFile(dir + "/" + name, content + "\n");
    }
    WriteFile(FSysfs / "pci.ids", kPciIds);
    WriteFile(FSysfs / "icd.d/radeon_icd.json", "{}");
  }
  // A library file at `path` of the fake root ("/opt/rocm-7.0.2/lib/libamdhip64.so.7").
  void AddLibrary(const std::string& path) { WriteFile(FRoot / path.substr(1), "ELF"); }
  // As in AddLibrary, the leading '/' is dropped so the absolute path lands under the fake root.
  void AddText(const std::string& path, const std::string& text) {
    WriteFile(FRoot / path.substr(1), text);
  }
  // The real path of a fake-root path, for making links there.
  std::string RootPath(const std::string& path) const { return FRoot / path.substr(1); }

  // Runtimes are looked for under the fake root, and the second field is left empty.
  TGpuRuntimeOptions Runtimes() const { return {FRoot.Path(), std::string()}; }
  // sysfs and pci.ids come from the fake tree, and nvidia-smi names a file that does not exist, so
  // no tool runs. libc.so.6 always loads and so passes the loader check, while a path in the
  // temporary folder never exists and fails it.
  THardwareDetectOptions Options(bool vulkan = true) const {
    THardwareDetectOptions options;
    options.SysfsRoot = FSysfs.Path();
    options.PciIdsFile = FSysfs / "pci.ids";
    options.VulkanLoaders = {vulkan ? "libc.so.6" : FSysfs / "libvulkan.so.1"};
    options.VulkanDriverFolders = std::vector<std::string>{FSysfs / "icd.d"};
    options.NvidiaSmi = FSysfs / "no-nvidia-smi";
    options.Runtimes = Runtimes();
    return options;
  }

 private:
  // FSysfs also holds pci.ids, icd.d and the missing paths; FRoot holds library and config files.
  TTempDir FSysfs;
  TTempDir FRoot;
};

// The Vulkan variables of the user's session must not decide these cases.
class GpuDetect : public ::testing::Test {
 protected:
  // The decimal comma makes GpuMemoryText write 14,4 rather than 14.4. Each Vulkan variable that
  // is set is saved, then all three are unset, so the driver folder in Options decides.
  void SetUp() override {
    SetDecimalSeparator(',');  // as an Italian user's settings write sizes
    for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES", "VK_ADD_DRIVER_FILES"}) {
      if (const char* value = std::getenv(name)) FSaved.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  // Only the saved variables are put back; one that was unset before the test stays unset.
  void TearDown() override {
    for (const auto& [name, value] : FSaved) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> FSaved;
};

// ---- Runtimes -------------------------------------------------------------------------------

TEST(GpuRuntimes, TheLoadersFoldersInItsOrderThenRocmsOwn) {
  // The expected order is LD_LIBRARY_PATH first, with the empty and the relative entry dropped and
  // /home/u/lib/ merged with /home/u/lib. Then comes ld.so.conf line by line: the include is
  // expanded in place in file-name order, so rocm.conf comes before x86_64-linux-gnu.conf,
  // notes.txt is skipped and the comment after /srv/rocm/lib is cut, and /srv/extra follows. Next
  // come the fixed system folders, and last lib and lib64 of /opt/rocm-7.0.2, not of /opt/other,
  // though lib64 does not exist.
  TFakeMachine machine({});
  machine.AddText("/etc/ld.so.conf", "# comment\ninclude /etc/ld.so.conf.d/*.conf\n/srv/extra\n");
  machine.AddText("/etc/ld.so.conf.d/rocm.conf", "/srv/rocm/lib  # the vendor's\n\n");
  machine.AddText("/etc/ld.so.conf.d/x86_64-linux-gnu.conf",
                  "/usr/local/lib/x86_64-linux-gnu\n/usr/lib/x86_64-linux-gnu\n");
  machine.AddText("/etc/ld.so.conf.d/notes.txt", "/not/a/conf/file\n");
  machine.AddLibrary("/opt/rocm-7.0.2/lib/libamdhip64.so.7");
  machine.AddLibrary("/opt/other/lib/libamdhip64.so.5");
  TGpuRuntimeOptions options = machine.Runtimes();
  options.LdLibraryPath = "/home/u/lib::relative/lib:/home/u/lib/";
  const std::vector<std::string> folders = RuntimeLibraryFolders(options);
  const std::vector<std::string> expected = {"/home/u/lib",
                                             "/srv/rocm/lib",
                                             "/usr/local/lib/x86_64-linux-gnu",
                                             "/usr/lib/x86_64-linux-gnu",
                                             "/srv/extra",
                                             "/lib",
                                             "/usr/lib",
                                             "/lib64",
                                             "/usr/lib64",
                                             "/usr/local/lib",
                                             "/lib/x86_64-linux-gnu",
                                             "/opt/rocm-7.0.2/lib",
                                             "/opt/rocm-7.0.2/lib64"};
  EXPECT_EQ(folders, expected);
}

TEST(GpuRuntimes, FoundByTheirLibraryFiles) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Libraries;
    std::string LdLibraryPath;
    std::vector<int> RocmMajors;
    bool OpenVinoReady;
  };
  // The major is the first number after .so., so libamdhip64.so.7.0.60300 gives 7. An unversioned
  // .so beside .so.6 adds nothing, two versions come out as 6, 7, and a folder no list names is
  // searched only through LD_LIBRARY_PATH. OpenVINO is ready only with both a versioned
  // libopenvino.so and a libtbb.so.12, minor optional; libtbb.so.2 and the GPU plugin library do
  // not count.
  const TCase cases[] = {
      {"nothing installed", {}, "", {}, false},
      {"ROCm 7 under /opt/rocm", {"/opt/rocm/lib/libamdhip64.so.7.0.60300"}, "", {7}, false},
      {"ROCm 6 from the distribution",
       {"/usr/lib/x86_64-linux-gnu/libamdhip64.so.6", "/usr/lib/x86_64-linux-gnu/libamdhip64.so"},
       "",
       {6},
       false},
      {"two ROCm versions side by side",
       {"/opt/rocm-6.4.3/lib/libamdhip64.so.6", "/opt/rocm-7.0.2/lib/libamdhip64.so.7"},
       "",
       {6, 7},
       false},
      {"ROCm on LD_LIBRARY_PATH only", {"/srv/hip/libamdhip64.so.7"}, "/srv/hip", {7}, false},
      {"ROCm in a folder nobody lists", {"/srv/hip/libamdhip64.so.7"}, "", {}, false},
      {"names that are no HIP library",
       {"/usr/lib/libamdhip64.so", "/usr/lib/libamdhip64.so.x", "/usr/lib/libamdhip64_x.so.7"},
       "",
       {},
       false},
      {"OpenVINO and TBB",
       {"/usr/lib/libopenvino.so.2025.3.0", "/usr/lib/x86_64-linux-gnu/libtbb.so.12.10"},
       "",
       {},
       true},
      {"OpenVINO without TBB 12",
       {"/usr/lib/libopenvino.so.2025.3.0", "/usr/lib/libtbb.so.2"},
       "",
       {},
       false},
      {"TBB without OpenVINO",
       {"/usr/lib/libtbb.so.12", "/usr/lib/libopenvino_intel_gpu_plugin.so"},
       "",
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeMachine machine({});
    for (const auto& library : c.Libraries) machine.AddLibrary(library);
    TGpuRuntimeOptions options = machine.Runtimes();
    options.LdLibraryPath = c.LdLibraryPath;
    const TGpuRuntimes runtimes = DetectGpuRuntimes(options);
    EXPECT_EQ(runtimes.RocmMajors, c.RocmMajors);
    EXPECT_EQ(HasOpenVinoRuntime(runtimes), c.OpenVinoReady);
    // RuntimeReady for OpenVINO must agree with HasOpenVinoRuntime on every row.
    EXPECT_EQ(RuntimeReady(TLlamaBackend::lbOpenVino, runtimes), c.OpenVinoReady);
  }
}

// placeholder only makes the folder exist. The link's target is missing until the second
// AddLibrary, and only then does 7 show.
TEST(GpuRuntimes, ADanglingLinkIsNoLibrary) {
  TFakeMachine machine({});
  machine.AddLibrary("/opt/rocm/lib/placeholder");
  ASSERT_EQ(
      ::symlink("libamdhip64.so.7.0.1", machine.RootPath("/opt/rocm/lib/libamdhip64.so.7").c_str()),
      0);
  EXPECT_TRUE(DetectGpuRuntimes(machine.Runtimes()).RocmMajors.empty());
  machine.AddLibrary("/opt/rocm/lib/libamdhip64.so.7.0.1");
  EXPECT_EQ(DetectGpuRuntimes(machine.Runtimes()).RocmMajors, std::vector<int>{7});
}

// A wanted major of 7 with only ROCm 6 present still asks for libamdhip64.so.7, while with no
// wanted major any ROCm counts as present. With OpenVino set but no TBB, only libtbb12 is asked
// for. Vulkan and CPU need no runtime, so both texts are empty.
TEST(GpuRuntimes, WhatToInstallFirst) {
  TGpuRuntimes none;
  TGpuRuntimes rocm6;
  rocm6.RocmMajors = {6};
  TGpuRuntimes openVinoOnly;
  openVinoOnly.OpenVino = true;
  struct TCase {
    TLlamaBackend Backend;
    // Refers to the locals above, which outlive the table.
    const TGpuRuntimes& Runtimes;
    std::optional<int> Major;
    std::string Text, Words;
  };
  const TCase cases[] = {
      {TLlamaBackend::lbRocm, none, 7,
       "Installa prima il runtime ROCm 7 di AMD (libamdhip64.so.7, di solito in /opt/rocm): "
       "senza, il motore ROCm non vede la GPU.",
       "runtime mancante"},
      {TLlamaBackend::lbRocm, rocm6, 7,
       "Installa prima il runtime ROCm 7 di AMD (libamdhip64.so.7, di solito in /opt/rocm): "
       "senza, il motore ROCm non vede la GPU.",
       "runtime mancante"},
      {TLlamaBackend::lbRocm, rocm6, std::nullopt, "", "runtime presente"},
      {TLlamaBackend::lbRocm, none, std::nullopt,
       "Installa prima il runtime ROCm di AMD (libamdhip64.so, di solito in /opt/rocm): senza, "
       "il motore ROCm non vede la GPU.",
       "runtime mancante"},
      {TLlamaBackend::lbOpenVino, none, std::nullopt,
       "Installa prima il runtime OpenVINO di Intel (libopenvino) e libtbb12: senza, il motore "
       "OpenVINO non si avvia.",
       "runtime mancante"},
      {TLlamaBackend::lbOpenVino, openVinoOnly, std::nullopt,
       "Installa prima libtbb12: senza, il motore OpenVINO non si avvia.", "runtime mancante"},
      {TLlamaBackend::lbVulkan, none, std::nullopt, "", ""},
      {TLlamaBackend::lbCpu, none, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    // A missing major prints as 0 in the trace.
    SCOPED_TRACE(BackendToStr(c.Backend) + " " + std::to_string(c.Major.value_or(0)));
    EXPECT_EQ(MissingRuntimeText(c.Backend, c.Runtimes, c.Major), c.Text);
    EXPECT_EQ(RuntimeStateWords(c.Backend, c.Runtimes, c.Major), c.Words);
  }
}

// ---- Memory ---------------------------------------------------------------------------------

TEST_F(GpuDetect, EachAdaptersMemoryAsItsDriverStatesIt) {
  struct TCase {
    const char* Name;
    TAdapter Adapter;
    TGpuVendor Vendor;
    bool Integrated;
    int64_t VRamMB, UsableMB;
    std::string Text;
  };
  // A discrete card gives its whole VRAM as usable, 20464 MiB, shown rounded as 20 GB. The APU
  // gives its free carve-out plus free GTT, 14748 MiB, which is 14,4 GB with the decimal comma.
  // Adapters without memory files give 0 and the unknown-memory text.
  const TCase cases[] = {
      {"AMD discrete", kRadeon, TGpuVendor::Amd, false, 20464, 20464, "20 GB VRAM"},
      // 512 MB carve-out with 100 used, 15 GiB of GTT with 1 GiB used: 412 + 14336.
      {"AMD APU", kApu, TGpuVendor::Amd, true, 512, 412 + 14336,
       "VRAM 512 MB + GTT 15 GB, 14,4 GB liberi"},
      {"Intel Arc on xe", kArc, TGpuVendor::Intel, false, 16384, 16384, "16 GB VRAM"},
      {"Intel integrated", kIntelIgpu, TGpuVendor::Intel, false, 0, 0, "memoria GPU sconosciuta"},
      {"NVIDIA without its tool", kNvidia, TGpuVendor::Nvidia, false, 0, 0,
       "memoria GPU sconosciuta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeMachine machine({c.Adapter});
    const THardwareInfo info = DetectHardware(machine.Options());
    ASSERT_EQ(info.Gpus.size(), 1u);
    const TGpuInfo& gpu = info.Gpus[0];
    EXPECT_EQ(gpu.Vendor, c.Vendor);
    EXPECT_EQ(gpu.Integrated, c.Integrated);
    EXPECT_EQ(gpu.VRamMB, c.VRamMB);
    EXPECT_EQ(UsableGpuMemoryMB(gpu), c.UsableMB);
    EXPECT_EQ(GpuMemoryText(gpu), c.Text);
    // The whole-machine figure is checked on every row but the NVIDIA one.
    if (c.Vendor != TGpuVendor::Nvidia) {
      EXPECT_EQ(UsableVramBytes(info), c.UsableMB * kMiB);
    }
  }
}

TEST_F(GpuDetect, AnApuFitsWhatItsGttHolds) {
  // A 9 GB model: far more than the carve-out, but within the free GTT the engine can use.
  TFakeMachine machine({kApu});
  const THardwareInfo info = DetectHardware(machine.Options());
  // 9 × 1024 = 9216 MiB is far above the 512 MiB carve-out but below the 14748 MiB usable, so the
  // model is expected wholly in VRAM.
  const TFitEstimate fit = EstimateFit(9LL * 1024 * kMiB, UsableVramBytes(info), 0);
  EXPECT_EQ(fit.Kind, TFitKind::InVram);
}

TEST_F(GpuDetect, PartialFiguresAndOddTileNames) {
  // VRAM stated, nothing in use said: the whole of it; tile folders whose names only begin
  // like one are not tiles.
  TAdapter amd = kRadeon;
  // Only the total is written, so used and GTT read as -1, and usable is the whole 8192 MiB.
  amd.Files = {{"mem_info_vram_total", "8589934592"}};
  TAdapter arc = kArc;
  // This address differs from amd's 0000:03:00.0, whose folder it would otherwise share; 04
  // sorting after 03 also makes it Gpus[1].
  arc.Address = "0000:04:00.0";
  // Only tile0 counts: tiles and tile1x are no tile folders and tile2 holds no number, so the sum
  // is 4096 MiB rather than 16384.
  arc.Files = {{"tile0/physical_vram_size_bytes", "4294967296"},
               {"tiles/physical_vram_size_bytes", "4294967296"},
               {"tile1x/physical_vram_size_bytes", "4294967296"},
               {"tile2/physical_vram_size_bytes", "not a number"}};
  TFakeMachine machine({amd, arc});
  const THardwareInfo info = DetectHardware(machine.Options());
  ASSERT_EQ(info.Gpus.size(), 2u);
  EXPECT_EQ(info.Gpus[0].VRamMB, 8192);
  EXPECT_EQ(info.Gpus[0].VRamUsedMB, -1);
  EXPECT_EQ(info.Gpus[0].GttTotalMB, -1);
  EXPECT_FALSE(info.Gpus[0].Integrated);
  EXPECT_EQ(UsableGpuMemoryMB(info.Gpus[0]), 8192);
  EXPECT_EQ(info.Gpus[1].VRamMB, 4096);
}

// ---- Recommendation -------------------------------------------------------------------------

TEST_F(GpuDetect, TheSuggestedBackendFollowsTheGpuAndItsRuntime) {
  struct TCase {
    const char* Name;
    std::vector<TAdapter> Adapters;
    std::vector<std::string> Libraries;
    std::optional<int> RocmWanted;
    bool Vulkan;
    TLlamaBackend Expected;
    std::string Reason;
  };
  const std::string rocm7 = "/opt/rocm-7.0.2/lib/libamdhip64.so.7";
  const std::string rocm6 = "/opt/rocm-6.4.3/lib/libamdhip64.so.6";
  const std::vector<std::string> openVino = {"/usr/lib/libopenvino.so.2025.3.0",
                                             "/usr/lib/libtbb.so.12"};
  // On Linux x64 an AMD card gets ROCm when a ROCm runtime is found and, if RocmMajorWanted is
  // set, it has that major, whether or not Vulkan is present; the other AMD rows get Vulkan. Intel
  // rows get Vulkan even with OpenVINO installed. An NVIDIA adapter decides alone, even beside an
  // AMD card with ROCm 7: Vulkan, or CUDA when the loader is missing.
  const TCase cases[] = {
      {"AMD with ROCm 7",
       {kRadeon},
       {rocm7},
       7,
       true,
       TLlamaBackend::lbRocm,
       "GPU AMD, runtime ROCm presente"},
      {"AMD with ROCm, no engine yet",
       {kRadeon},
       {rocm6},
       std::nullopt,
       true,
       TLlamaBackend::lbRocm,
       "GPU AMD, runtime ROCm presente"},
      {"AMD with ROCm 6 for an engine of ROCm 7",
       {kRadeon},
       {rocm6},
       7,
       true,
       TLlamaBackend::lbVulkan,
       "GPU AMD, runtime ROCm non trovato"},
      {"AMD without ROCm",
       {kRadeon},
       {},
       std::nullopt,
       true,
       TLlamaBackend::lbVulkan,
       "GPU AMD, runtime ROCm non trovato"},
      {"AMD APU with ROCm 7",
       {kApu},
       {rocm7},
       7,
       true,
       TLlamaBackend::lbRocm,
       "GPU AMD, runtime ROCm presente"},
      {"AMD with ROCm, no Vulkan",
       {kRadeon},
       {rocm7},
       std::nullopt,
       false,
       TLlamaBackend::lbRocm,
       "GPU AMD, runtime ROCm presente"},
      {"Intel Arc", {kArc}, {}, std::nullopt, true, TLlamaBackend::lbVulkan, "GPU Intel"},
      {"Intel Arc with OpenVINO",
       {kArc},
       openVino,
       std::nullopt,
       true,
       TLlamaBackend::lbVulkan,
       "GPU Intel"},
      {"Intel integrated",
       {kIntelIgpu},
       openVino,
       std::nullopt,
       true,
       TLlamaBackend::lbVulkan,
       "GPU Intel"},
      {"NVIDIA unchanged",
       {kNvidia},
       {},
       std::nullopt,
       true,
       TLlamaBackend::lbVulkan,
       "GPU NVIDIA"},
      {"NVIDIA beside an AMD with ROCm",
       {kNvidia, kRadeon},
       {rocm7},
       7,
       true,
       TLlamaBackend::lbVulkan,
       "GPU NVIDIA"},
      {"NVIDIA without Vulkan",
       {kNvidia},
       {},
       std::nullopt,
       false,
       TLlamaBackend::lbCuda,
       "GPU NVIDIA, nessun driver Vulkan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeMachine machine(c.Adapters);
    for (const auto& library : c.Libraries) machine.AddLibrary(library);
    THardwareInfo info = DetectHardware(machine.Options(c.Vulkan));
    // Set after detection, so each row alone decides the wanted major.
    info.RocmMajorWanted = c.RocmWanted;
    EXPECT_EQ(RecommendedBackend(info, TAssetPlatform::LinuxX64), c.Expected);
    EXPECT_EQ(RecommendationReason(info, TAssetPlatform::LinuxX64), c.Reason);
    // ROCm builds exist for Linux x64 only.
    EXPECT_NE(RecommendedBackend(info, TAssetPlatform::LinuxArm64), TLlamaBackend::lbRocm);
    // No row on Linux x64 gets OpenVINO as the suggestion.
    EXPECT_NE(RecommendedBackend(info, TAssetPlatform::LinuxX64), TLlamaBackend::lbOpenVino);
  }
}

}  // namespace
