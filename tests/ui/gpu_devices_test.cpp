// AMD and Intel GPUs in both windows, on fake machines: the GPU line with its memory, the
// backend suggested and the state of the ROCm and OpenVINO runtimes in the backend lists,
// what each installed engine sees (the fake llama-server's --list-devices), the warning
// when it sees no GPU of this PC, and what to install before a backend can run.

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DownloadWindowFixture.h"
#include "fakes/lib/ArchiveBuilder.h"
#include "remote/uEngineRecord.h"
#include "ui/uBackendChoice.h"
#include "ui/uDownload.h"
#include "ui/uMain.h"

namespace fs = std::filesystem;

namespace {

const char* const kPciIds =
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t747e  Navi 32 [Radeon RX 7700 XT / 7800 XT]\n"
    "\t15bf  Phoenix1\n"
    "8086  Intel Corporation\n"
    "\t56a0  DG2 [Arc A770]\n";

const char* const kRx7800 = "  Vulkan0: AMD Radeon RX 7800 XT (16384 MiB, 15770 MiB free)";

}  // namespace

class GpuDevicesTest : public QObject, protected TDownloadWindowFixture {
  Q_OBJECT

 private:
  // A machine with one adapter (vendor, device and its driver's files), a Vulkan driver,
  // and the libraries under a root of its own.
  THardwareDetectOptions Machine(const std::string& vendor, const std::string& device,
                                 const std::vector<std::pair<std::string, std::string>>& files) {
    // A fake PCI adapter at one fixed address under the program's own sysfs tree; class 0x030000
    // is the PCI class code for a VGA display controller, so the adapter counts as a GPU.
    const std::string dir = Program() + "sys/bus/pci/devices/0000:03:00.0/";
    WriteFile(dir + "vendor", vendor + "\n");
    WriteFile(dir + "device", device + "\n");
    WriteFile(dir + "class", "0x030000\n");
    for (const auto& [name, content] : files) WriteFile(dir + name, content + "\n");
    // The pci.ids file gives the names that appear in lblGpu: vendor 1002 with device 747e gives
    // "Advanced Micro Devices, Inc. [AMD/ATI] Navi 32 [Radeon RX 7700 XT / 7800 XT]".
    WriteFile(Program() + "sys/pci.ids", kPciIds);
    // A Vulkan driver manifest in the folder that VulkanDriverFolders points to below.
    WriteFile(Program() + "icd.d/radeon_icd.json", "{}");
    THardwareDetectOptions options = BareMachine(*FDir);
    options.SysfsRoot = Program() + "sys";
    options.PciIdsFile = Program() + "sys/pci.ids";
    options.VulkanLoaders = {"libc.so.6"};
    options.VulkanDriverFolders = std::vector<std::string>{Program() + "icd.d"};
    // Libraries written by AddLibrary land under Program()+"root", so the runtime probe finds them
    // only through this entry.
    options.Runtimes = {Program() + "root", std::string()};
    return options;
  }
  THardwareDetectOptions Radeon() {
    // 17163091968 bytes / 1073741824 is about 15.98 GiB, which the GPU line rounds to "16 GB
    // VRAM".
    return Machine("0x1002", "0x747e", {{"mem_info_vram_total", "17163091968"}});
  }
  // The path is absolute from the runtime root: "/opt/rocm/lib/libamdhip64.so.7" becomes
  // Program()+"root/opt/rocm/lib/libamdhip64.so.7".
  void AddLibrary(const std::string& path) { WriteFile(Program() + "root" + path, "ELF"); }

  // The fake llama-server as the engine of `backend`, with a record naming `archive`.
  void InstallFake(const std::string& backend, const std::string& archive) {
    const std::string folder = Program() + "bin/" + backend;
    fs::create_directories(folder);
    // std::filesystem::copy_file throws if the target already exists, so each backend is installed
    // at most once per test.
    fs::copy_file(TOVIMERE_FAKE_LLAMA_SERVER, folder + "/llama-server");
    // The record's second field is the archive name, which ReadEngineRecord later returns as
    // AssetName.
    WriteEngineRecord(folder, {"b7400", archive, std::string(64, 'a'), "version: 4321 (fa4e5e7)",
                               "2026-12-01T00:00:00Z"});
  }

  std::unique_ptr<TfrmMain> OpenMain(const THardwareDetectOptions& options) {
    auto w = std::make_unique<TfrmMain>(Program(), options);
    // QTRY_VERIFY_WITH_TIMEOUT returns from the enclosing function when it fails, so it runs in a
    // void lambda; a failure then leaves OpenMain with the window still returned. The wait lasts
    // until hardware detection has finished.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(w->Hardware().has_value(), 20000); }();
    return w;
  }
  static QLabel* Devices(QWidget* w) { return Find<QLabel>(w, "lblEngineDevices"); }
  static void Select(QWidget* w, const char* combo, TLlamaBackend backend) {
    Find<QComboBox>(w, combo)->setCurrentIndex(BackendIndex(backend));
  }
  // The devices line once it has been read.
  static QString DevicesText(QWidget* w) {
    QLabel* label = Devices(w);
    // Waits until the engine has answered and the label has left its "reading" text. The same
    // lambda wrapping lets this helper return a QString.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(label->text() != "Dispositivi: lettura in corso...", 20000); }();
    return label->text();
  }

 private slots:
  void initTestCase() { InstallUiQueueOnQt(); }
  void init() {
    SetUpFixture();
    // The comma is why the expected figures read "15,4" rather than "15.4".
    SetDecimalSeparator(',');
  }
  void cleanup() {
    // Environment variables outlive the test function, so the device list of one test must not
    // reach the fake engine of the next.
    qunsetenv("FAKE_LLAMA_DEVICES");
    TearDownFixture();
  }

  void theEnginesDevicesBesideItsBuild() {
    if (!BackendOffered(TLlamaBackend::lbRocm)) QSKIP("ROCm builds are for Linux x64 only");
    InstallFake("vulkan", "llama-b7400-bin-ubuntu-vulkan-x64.tar.gz");
    // The fake llama-server prints this line as its device list. 15770 MiB / 1024 = 15.40, which
    // gives "15,4 GB liberi"; 16384 MiB gives "16 GB".
    qputenv("FAKE_LLAMA_DEVICES", kRx7800);
    auto w = OpenMain(Radeon());
    QCOMPARE(Find<QLabel>(w.get(), "lblGpu")->text(),
             QString("GPU: Advanced Micro Devices, Inc. [AMD/ATI] Navi 32 [Radeon RX 7700 XT / "
                     "7800 XT] (16 GB VRAM)"));
    // No libamdhip64 is written under the runtime root, so ROCm is reported as not found and
    // Vulkan is suggested.
    QCOMPARE(Find<QLabel>(w.get(), "lblBackendRecommend")->text(),
             QString("Consigliato: Vulkan (GPU AMD, runtime ROCm non trovato)"));
    auto* combo = Find<QComboBox>(w.get(), "cmbBackendMain");
    QCOMPARE(combo->itemText(BackendIndex(TLlamaBackend::lbRocm)),
             QString("ROCm (AMD) — runtime mancante"));
    QCOMPARE(combo->itemText(BackendIndex(TLlamaBackend::lbOpenVino)),
             QString("OpenVINO (Intel) — runtime mancante"));

    Select(w.get(), "cmbBackendMain", TLlamaBackend::lbVulkan);
    QCOMPARE(DevicesText(w.get()),
             QString("Dispositivi: Vulkan0 — AMD Radeon RX 7800 XT, 16 GB (15,4 GB liberi)"));
    // A device list that includes a GPU shows the line with no warning style.
    QVERIFY(!Devices(w.get())->isHidden());
    QVERIFY(Devices(w.get())->styleSheet().isEmpty());
    // The backend's name in the status line is the plain one.
    QTRY_VERIFY_WITH_TIMEOUT(Find<QLabel>(w.get(), "lblBackendStatus")
                                 ->text()
                                 .startsWith("Backend \"Vulkan\" installato (b7400) in: "),
                             20000);
  }

  void noGpuSeenIsExplained() {
    if (!BackendOffered(TLlamaBackend::lbRocm)) QSKIP("ROCm builds are for Linux x64 only");
    InstallFake("vulkan", "llama-b7400-bin-ubuntu-vulkan-x64.tar.gz");
    // "none" makes the fake report no device while the sysfs adapter says the PC has an AMD GPU,
    // and this mismatch produces the driver hint.
    qputenv("FAKE_LLAMA_DEVICES", "none");
    auto w = OpenMain(Radeon());
    Select(w.get(), "cmbBackendMain", TLlamaBackend::lbVulkan);
    QCOMPARE(DevicesText(w.get()),
             QString("Dispositivi: nessuna GPU (solo CPU)\nIl motore Vulkan non vede alcuna GPU, "
                     "ma questo PC ne ha: probabilmente manca il driver Vulkan della scheda (per "
                     "AMD e Intel il pacchetto mesa-vulkan-drivers, per NVIDIA il driver "
                     "NVIDIA)."));
    // The warning case turns the label red; the cases where a GPU is seen leave the style sheet
    // empty.
    QCOMPARE(Devices(w.get())->styleSheet(), QString("color: #b00000;"));
  }

  void aRocmEngineThatSeesNoGpuWithItsRuntimeThere() {
    if (!BackendOffered(TLlamaBackend::lbRocm)) QSKIP("ROCm builds are for Linux x64 only");
    InstallFake("rocm", "llama-b7400-bin-ubuntu-rocm-7.0-x64.tar.gz");
    // With the ROCm 7 library present, both the suggestion and the backend list report the runtime
    // as present.
    AddLibrary("/opt/rocm/lib/libamdhip64.so.7");
    qputenv("FAKE_LLAMA_DEVICES", "none");
    auto w = OpenMain(Radeon());
    // The 7 matches the "rocm-7.0" in the installed archive's name.
    QCOMPARE(w->Hardware()->RocmMajorWanted, std::optional<int>(7));
    QCOMPARE(Find<QLabel>(w.get(), "lblBackendRecommend")->text(),
             QString("Consigliato: ROCm (GPU AMD, runtime ROCm presente)"));
    QCOMPARE(
        Find<QComboBox>(w.get(), "cmbBackendMain")->itemText(BackendIndex(TLlamaBackend::lbRocm)),
        QString("ROCm (AMD) — runtime presente"));
    Select(w.get(), "cmbBackendMain", TLlamaBackend::lbRocm);
    // When the runtime is there and still no GPU is listed, the message blames the build's set of
    // supported models, not a missing runtime.
    QCOMPARE(DevicesText(w.get()),
             QString("Dispositivi: nessuna GPU (solo CPU)\nIl motore ROCm non vede la GPU AMD: il "
                     "suo modello non è tra quelli per cui questa build di ROCm è stata "
                     "compilata. Usa il backend Vulkan."));
  }

  void aRocmEngineOfAnotherRuntimeVersion() {
    if (!BackendOffered(TLlamaBackend::lbRocm)) QSKIP("ROCm builds are for Linux x64 only");
    // ROCm 6 is installed, the engine wants 7: neither suggested nor seeing the GPU.
    InstallFake("rocm", "llama-b7400-bin-ubuntu-rocm-7.0-x64.tar.gz");
    // Only the ROCm 6 library exists, so the message names the missing ROCm 7 library instead of
    // the model.
    AddLibrary("/opt/rocm-6.4.3/lib/libamdhip64.so.6");
    qputenv("FAKE_LLAMA_DEVICES", "none");
    auto w = OpenMain(Radeon());
    QCOMPARE(Find<QLabel>(w.get(), "lblBackendRecommend")->text(),
             QString("Consigliato: Vulkan (GPU AMD, runtime ROCm non trovato)"));
    Select(w.get(), "cmbBackendMain", TLlamaBackend::lbRocm);
    QCOMPARE(DevicesText(w.get()),
             QString("Dispositivi: nessuna GPU (solo CPU)\nIl motore ROCm non vede alcuna GPU, ma "
                     "questo PC ne ha: manca il runtime ROCm 7 (libamdhip64.so.7)."));
  }

  void anEngineThatSeesItsGpuNeedsNoRuntimeNote() {
    if (!BackendOffered(TLlamaBackend::lbRocm)) QSKIP("ROCm builds are for Linux x64 only");
    // ROCm installed where the probe does not look: the engine's own list tells.
    InstallFake("rocm", "llama-b7400-bin-ubuntu-rocm-7.0-x64.tar.gz");
    // No library is written under the root here, yet the engine lists ROCm0; the list it returns
    // is shown as is, without any note about the runtime.
    qputenv("FAKE_LLAMA_DEVICES", "  ROCm0: AMD Radeon RX 7800 XT (16368 MiB, 16000 MiB free)");
    auto w = OpenMain(Radeon());
    Select(w.get(), "cmbBackendMain", TLlamaBackend::lbRocm);
    QCOMPARE(DevicesText(w.get()),
             QString("Dispositivi: ROCm0 — AMD Radeon RX 7800 XT, 16 GB (15,6 GB liberi)"));
    QVERIFY(Devices(w.get())->styleSheet().isEmpty());
  }

  void anApuShowsVramAndGtt() {
    // This adapter has a small VRAM and a large GTT. The expected "14,4 GB liberi" equals
    // (512−100) MiB of VRAM plus (15−1) GiB of GTT, about 14.40 GiB.
    const auto options = Machine("0x1002", "0x15bf",
                                 {{"mem_info_vram_total", "536870912"},
                                  {"mem_info_vram_used", "104857600"},
                                  {"mem_info_gtt_total", "16106127360"},
                                  {"mem_info_gtt_used", "1073741824"}});
    auto w = OpenMain(options);
    QCOMPARE(Find<QLabel>(w.get(), "lblGpu")->text(),
             QString("GPU: Advanced Micro Devices, Inc. [AMD/ATI] Phoenix1 (VRAM 512 MB + GTT 15 "
                     "GB, 14,4 GB liberi)"));
  }

  void theDownloadWindowSaysWhatToInstallFirst() {
    // The adapter's memory is split across two tiles of 8 GiB each.
    if (!BackendOffered(TLlamaBackend::lbOpenVino)) QSKIP("OpenVINO builds are for Linux x64 only");
    // An Intel Arc on xe: Vulkan suggested, OpenVINO offered with its runtime's state.
    const auto options = Machine("0x8086", "0x56a0",
                                 {{"tile0/physical_vram_size_bytes", "8589934592"},
                                  {"tile1/physical_vram_size_bytes", "8589934592"}});
    // The download window takes a finished THardwareInfo, so detection runs here directly instead
    // of through a main window.
    const THardwareInfo hardware = DetectHardware(options);
    TfrmDownload w(nullptr, FConfig.get(), hardware);
    auto* combo = Find<QComboBox>(&w, "cmbBackend");
    QCOMPARE(combo->currentIndex(), BackendIndex(TLlamaBackend::lbVulkan));
    QCOMPARE(Find<QLabel>(&w, "lblBackendRecommend")->text(),
             QString("Backend consigliato per questo PC: Vulkan"));
    QCOMPARE(combo->itemText(BackendIndex(TLlamaBackend::lbOpenVino)),
             QString("OpenVINO (Intel) — runtime mancante"));
    QCOMPARE(combo->itemData(BackendIndex(TLlamaBackend::lbOpenVino), Qt::ToolTipRole).toString(),
             QString("Installa prima il runtime OpenVINO di Intel (libopenvino) e libtbb12: senza, "
                     "il motore OpenVINO non si avvia."));
    // Chosen all the same: the window says what to install first.
    Select(&w, "cmbBackend", TLlamaBackend::lbOpenVino);
    QCOMPARE(DevicesText(&w),
             QString("Installa prima il runtime OpenVINO di Intel (libopenvino) e libtbb12: senza, "
                     "il motore OpenVINO non si avvia."));
    // A missing runtime does not block the choice; the panel keeps OpenVINO selected.
    QCOMPARE(w.EnginePanel()->SelectedBackend(), TLlamaBackend::lbOpenVino);
    // The Vulkan engine, not installed, needs nothing to be said.
    Select(&w, "cmbBackend", TLlamaBackend::lbVulkan);
    // With no installed Vulkan engine there is no device list to read, so the label is hidden
    // instead of emptied.
    QTRY_VERIFY_WITH_TIMEOUT(Devices(&w)->isHidden(), 20000);
  }

  void aRocmReleaseSaysItsRuntimeAndItsEngineWhatItSeesOnceInstalled() {
    if (!BackendOffered(TLlamaBackend::lbRocm)) QSKIP("ROCm builds are for Linux x64 only");
    // The release's ROCm build wants ROCm 7; this PC has ROCm 6.
    AddLibrary("/opt/rocm-6.4.3/lib/libamdhip64.so.6");
    const THardwareInfo hardware = DetectHardware(Radeon());
    const std::string name = "llama-b7405-bin-ubuntu-rocm-7.1-x64.tar.gz";
    const std::string built = Program() + "built.tar.gz";
    // The archive holds an executable llama-server (mode 0755) inside a folder named after the
    // build, written to disk and then served from memory.
    WriteArchive(built, TArchiveFormat::TarGz,
                 {TArchiveItem::Folder("llama-b7405"),
                  TArchiveItem::File("llama-b7405/llama-server",
                                     ReadFile(TOVIMERE_FAKE_LLAMA_SERVER), 0755)});
    const std::string archive = ReadFile(built);
    FHub->ServeFile("/dl/" + name, archive);
    // The release list offers two assets for b7405; the ROCm one carries the real archive size.
    FHub->ServeJson(
        "/repos/ggml-org/llama.cpp/releases",
        ReleaseListJson(
            {{"b7405",
              {{"llama-b7405-bin-ubuntu-x64.tar.gz", FHub->Url("/dl/x"), 1},
               {name, FHub->Url("/dl/" + name), static_cast<int64_t>(archive.size())}}}}));
    qputenv("FAKE_LLAMA_DEVICES", "none");

    TfrmDownload w(nullptr, FConfig.get(), hardware);
    Select(&w, "cmbBackend", TLlamaBackend::lbRocm);
    Find<QPushButton>(&w, "btnFetchRelease")->click();
    // The install button is enabled only after the release list has been fetched.
    QTRY_VERIFY_WITH_TIMEOUT(Find<QPushButton>(&w, "btnDownloadBin")->isEnabled(), 20000);
    const QString missing =
        "Installa prima il runtime ROCm 7 di AMD (libamdhip64.so.7, di solito in /opt/rocm): "
        "senza, il motore ROCm non vede la GPU.";
    QCOMPARE(Find<QLabel>(&w, "lblReleaseProblem")->text(), missing);
    QVERIFY(!Find<QLabel>(&w, "lblReleaseProblem")->isHidden());
    // The runtime warning appears both in lblReleaseProblem and in the window's log.
    QVERIFY(LogLines(w).contains(missing));

    // Installed all the same: then the engine is asked what it sees.
    Find<QPushButton>(&w, "btnDownloadBin")->click();
    // After the install, the new engine is asked for its devices and reports none. The PC still
    // has only ROCm 6, so the same missing-runtime text appears as in the main window.
    QTRY_VERIFY_WITH_TIMEOUT(
        Devices(&w)->text().startsWith("Dispositivi: nessuna GPU (solo CPU)\nIl motore ROCm non "
                                       "vede alcuna GPU, ma questo PC ne ha: manca il runtime ROCm "
                                       "7 (libamdhip64.so.7)."),
        20000);
    // The installed engine's record names the downloaded ROCm asset.
    QCOMPARE(ReadEngineRecord(Program() + "bin/rocm")->AssetName, name);
  }

  void anInstalledEngineShowsItsDevicesInTheDownloadWindow() {
    InstallFake("vulkan", "llama-b7400-bin-ubuntu-vulkan-x64.tar.gz");
    qputenv("FAKE_LLAMA_DEVICES",
            "  Vulkan0: Intel(R) Arc(tm) A770 Graphics (16288 MiB, 16000 MiB free)");
    // With an empty THardwareInfo the PC reports no GPU, so the devices line carries no warning.
    // 16288 MiB gives "15,9 GB" and 16000 MiB gives "15,6".
    TfrmDownload w(nullptr, FConfig.get(), THardwareInfo{});
    Select(&w, "cmbBackend", TLlamaBackend::lbVulkan);
    QCOMPARE(DevicesText(&w),
             QString("Dispositivi: Vulkan0 — Intel(R) Arc(tm) A770 Graphics, 15,9 GB (15,6 GB "
                     "liberi)"));
  }
};

QTEST_MAIN(GpuDevicesTest)
#include "gpu_devices_test.moc"
