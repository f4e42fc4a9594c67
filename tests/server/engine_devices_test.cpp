// What an engine build sees: its --list-devices lines read (current and older shapes), the
// fake llama-server asked once per executable, and the warning when it sees no GPU of
// this PC.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uNumberFormat.h"
#include "discovery/uHardwareDetect.h"
#include "server/uEngineDevices.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Each line goes through ParseDeviceLine alone, and the device fields are compared only when a
// device is expected. The accepted lines show three rules. A trailing CR is tolerated. A
// description keeps its own brackets, so the two sizes must come from the final bracket group. An
// RPC device takes its endpoint either from the description ("RPC0: host:port") or from inside the
// name's brackets, IPv6 "[::1]:50052" included. A line is rejected when it lacks the free size,
// has a negative size, has a size beyond int64 (20 digits), is a heading or another log line, or
// is empty.
TEST(EngineDevices, DeviceLinesOfEveryShape) {
  struct TCase {
    std::string Line;
    bool Device;
    std::string Name, Description;
    int64_t Total, Free;
    std::string Endpoint;
  };
  const TCase cases[] = {
      {"  Vulkan0: AMD Radeon RX 7800 XT (16368 MiB, 15824 MiB free)", true, "Vulkan0",
       "AMD Radeon RX 7800 XT", 16368, 15824, ""},
      {"  ROCm0: AMD Radeon RX 7900 XTX (24560 MiB, 24000 MiB free)\r", true, "ROCm0",
       "AMD Radeon RX 7900 XTX", 24560, 24000, ""},
      {"  CUDA0: NVIDIA GeForce RTX 3060 (12288 MiB, 11000 MiB free)", true, "CUDA0",
       "NVIDIA GeForce RTX 3060", 12288, 11000, ""},
      // A description with brackets of its own.
      {"  Vulkan1: Intel(R) Arc(tm) A770 Graphics (DG2) (16288 MiB, 16288 MiB free)", true,
       "Vulkan1", "Intel(R) Arc(tm) A770 Graphics (DG2)", 16288, 16288, ""},
      {"  RPC0: 192.168.1.20:50052 (7928 MiB, 7900 MiB free)", true, "RPC0", "192.168.1.20:50052",
       7928, 7900, "192.168.1.20:50052"},
      {"  RPC[10.0.0.2:50052]: RPC[10.0.0.2:50052] (0 MiB, 0 MiB free)", true,
       "RPC[10.0.0.2:50052]", "RPC[10.0.0.2:50052]", 0, 0, "10.0.0.2:50052"},
      {"  RPC[[::1]:50052]: RPC[[::1]:50052] (100 MiB, 50 MiB free)", true, "RPC[[::1]:50052]",
       "RPC[[::1]:50052]", 100, 50, "[::1]:50052"},
      {"Available devices:", false, "", "", 0, 0, ""},
      {"ggml_vulkan: 0 = AMD Radeon RX 7800 XT (RADV NAVI32) | uma: 0 | fp16: 1", false, "", "", 0,
       0, ""},
      {"  Vulkan0: AMD (16368 MiB)", false, "", "", 0, 0, ""},
      {"  Vulkan0: AMD (-1 MiB, 5 MiB free)", false, "", "", 0, 0, ""},
      {"  Vulkan0: AMD (99999999999999999999 MiB, 5 MiB free)", false, "", "", 0, 0, ""},
      {"", false, "", "", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    const std::optional<TEngineDevice> device = ParseDeviceLine(c.Line);
    // ASSERT rather than EXPECT: a wrong presence verdict ends the test before the fields of an
    // absent device would be read.
    ASSERT_EQ(device.has_value(), c.Device);
    if (!device) continue;
    EXPECT_EQ(device->Name, c.Name);
    EXPECT_EQ(device->Description, c.Description);
    EXPECT_EQ(device->TotalMiB, c.Total);
    EXPECT_EQ(device->FreeMiB, c.Free);
    EXPECT_EQ(device->Endpoint, c.Endpoint);
    // IsRpc is expected to hold exactly when an endpoint was found, so the bracketed RPC names
    // count as workers too.
    EXPECT_EQ(device->IsRpc(), !c.Endpoint.empty());
  }
}

// ParseDeviceList tells "no list" (nullopt, when the "Available devices:" heading never appears,
// empty output included) from "an empty list" (heading, then no devices). Device lines before the
// heading are ignored. Other lines after it, such as a warning, are skipped without ending the
// list. CR LF ends do not stop a name from matching.
TEST(EngineDevices, TheListFollowsItsHeadingAndToleratesOtherLines) {
  struct TCase {
    const char* Name;
    std::string Output;
    std::optional<std::vector<std::string>> Names;
  };
  const TCase cases[] = {
      {"no heading", "  Vulkan0: AMD (100 MiB, 50 MiB free)\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"no devices", "load_backend: loaded CPU backend\nAvailable devices:\n",
       std::vector<std::string>{}},
      {"lines before the heading do not count",
       "  Vulkan9: early (1 MiB, 1 MiB free)\nAvailable devices:\n"
       "  Vulkan0: AMD (100 MiB, 50 MiB free)\nwarning: something\n"
       "  RPC0: h:1 (10 MiB, 5 MiB free)\n",
       std::vector<std::string>{"Vulkan0", "RPC0"}},
      {"CR LF line ends", "Available devices:\r\n  ROCm0: AMD (100 MiB, 50 MiB free)\r\n",
       std::vector<std::string>{"ROCm0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto devices = ParseDeviceList(c.Output);
    // has_value is compared first because an absent list and an empty one must stay distinct to
    // callers.
    ASSERT_EQ(devices.has_value(), c.Names.has_value());
    if (!devices) continue;
    std::vector<std::string> names;
    for (const auto& device : *devices) names.push_back(device.Name);
    EXPECT_EQ(names, *c.Names);
  }
}

// The comma separator shows in the free size: 15770 MiB / 1024 = 15.40, printed "15,4 GB". 16384
// MiB is exactly 16 and prints without decimals. 512 MiB stays in MB. Devices are joined with ";
// ". A listed query with no devices says CPU only, and an unlisted one quotes its Problem in
// parentheses.
TEST(EngineDevices, WhatTheWindowSays) {
  SetDecimalSeparator(',');
  TDeviceQuery query;
  query.Listed = true;
  query.Devices = {{"Vulkan0", "AMD Radeon RX 7800 XT", 16384, 15770, ""}};
  EXPECT_EQ(DevicesText(query),
            "Dispositivi: Vulkan0 — AMD Radeon RX 7800 XT, 16 GB (15,4 GB liberi)");
  query.Devices.push_back({"RPC0", "10.0.0.2:50052", 512, 256, "10.0.0.2:50052"});
  EXPECT_EQ(DevicesText(query),
            "Dispositivi: Vulkan0 — AMD Radeon RX 7800 XT, 16 GB (15,4 GB liberi); RPC0 — "
            "10.0.0.2:50052, 512 MB (256 MB liberi)");
  query.Devices.clear();
  EXPECT_EQ(DevicesText(query), "Dispositivi: nessuna GPU (solo CPU)");
  // Braced as Listed, Devices, Problem: not listed, no devices, and the reason shown in the text.
  EXPECT_EQ(DevicesText({false, {}, "il motore non ha risposto in tempo"}),
            "Dispositivi: elenco non disponibile (il motore non ha risposto in tempo)");
  // Puts '.' back so tests that run later format numbers as before; EXPECT failures above do not
  // skip this line.
  SetDecimalSeparator('.');
}

// ---- The warning ------------------------------------------------------------------------

THardwareInfo Machine(TGpuVendor vendor, std::vector<int> rocm = {}, bool openVino = false) {
  // TGpuVendor::Other stands for a PC with no GPU at all, and any other vendor adds one GPU. rocm
  // lists the ROCm runtime majors found on the machine.
  THardwareInfo info;
  if (vendor != TGpuVendor::Other) {
    TGpuInfo gpu;
    gpu.Name = "GPU";
    gpu.Vendor = vendor;
    gpu.IsNvidia = vendor == TGpuVendor::Nvidia;
    info.Gpus.push_back(gpu);
    info.HasNvidiaGpu = gpu.IsNvidia;
  }
  info.Runtimes.RocmMajors = std::move(rocm);
  // One flag sets both OpenVINO and TBB, so "with its runtime" means both libraries are present.
  info.Runtimes.OpenVino = info.Runtimes.Tbb12 = openVino;
  return info;
}

// NoGpuSeenWarning stays empty whenever the engine lists a GPU, the PC has none, the backend is
// the CPU one, or no list was obtained. Otherwise the message names the backend's likely cause. An
// RPC worker alone still triggers the warning, since it is not a GPU of this PC.
TEST(EngineDevices, NoGpuSeenSaysTheLikelyCause) {
  const TDeviceQuery none{true, {}, ""};
  const TDeviceQuery workerOnly{true, {{"RPC0", "h:1", 10, 5, "h:1"}}, ""};
  const TDeviceQuery vulkan{true, {{"Vulkan0", "AMD", 10, 5, ""}}, ""};
  // Not listed: nothing is known about what the engine sees, so no cause is guessed.
  const TDeviceQuery unknown{false, {}, "il motore non si avvia"};
  struct TCase {
    const char* Name;
    TLlamaBackend Backend;
    TDeviceQuery Query;
    THardwareInfo Hardware;
    // The ROCm major the build needs; only the ROCm cases set it. It is matched against the
    // machine's RocmMajors: 7 against {6} blames the missing runtime, 7 against {7} blames the GPU
    // model.
    std::optional<int> RocmMajor;
    std::string Warning;
  };
  const std::string vulkanMissing =
      "Il motore Vulkan non vede alcuna GPU, ma questo PC ne ha: probabilmente manca il driver "
      "Vulkan della scheda (per AMD e Intel il pacchetto mesa-vulkan-drivers, per NVIDIA il "
      "driver NVIDIA).";
  const TCase cases[] = {
      {"Vulkan sees the GPU", TLlamaBackend::lbVulkan, vulkan, Machine(TGpuVendor::Amd), {}, ""},
      {"Vulkan sees none",
       TLlamaBackend::lbVulkan,
       none,
       Machine(TGpuVendor::Amd),
       {},
       vulkanMissing},
      {"a worker is no local GPU",
       TLlamaBackend::lbVulkan,
       workerOnly,
       Machine(TGpuVendor::Intel),
       {},
       vulkanMissing},
      {"no GPU in this PC", TLlamaBackend::lbVulkan, none, Machine(TGpuVendor::Other), {}, ""},
      {"the CPU engine", TLlamaBackend::lbCpu, none, Machine(TGpuVendor::Amd), {}, ""},
      {"no list at all", TLlamaBackend::lbVulkan, unknown, Machine(TGpuVendor::Amd), {}, ""},
      {"ROCm without its runtime", TLlamaBackend::lbRocm, none, Machine(TGpuVendor::Amd, {6}), 7,
       "Il motore ROCm non vede alcuna GPU, ma questo PC ne ha: manca il runtime ROCm 7 "
       "(libamdhip64.so.7)."},
      {"ROCm with its runtime: a GPU it was not built for", TLlamaBackend::lbRocm, none,
       Machine(TGpuVendor::Amd, {7}), 7,
       "Il motore ROCm non vede la GPU AMD: il suo modello non è tra quelli per cui questa build "
       "di ROCm è stata compilata. Usa il backend Vulkan."},
      {"ROCm on an Intel PC",
       TLlamaBackend::lbRocm,
       none,
       Machine(TGpuVendor::Intel),
       {},
       "Il motore ROCm funziona solo con GPU AMD: questo PC non ne ha."},
      {"OpenVINO without its runtime",
       TLlamaBackend::lbOpenVino,
       none,
       Machine(TGpuVendor::Intel),
       {},
       "Il motore OpenVINO non vede alcuna GPU, ma questo PC ne ha: manca il runtime OpenVINO "
       "(libopenvino) o libtbb12."},
      {"OpenVINO with its runtime",
       TLlamaBackend::lbOpenVino,
       none,
       Machine(TGpuVendor::Intel, {}, true),
       {},
       "Il motore OpenVINO non vede alcuna GPU, ma questo PC ne ha: probabilmente manca il "
       "driver di calcolo Intel (intel-opencl-icd o Level Zero)."},
      {"CUDA",
       TLlamaBackend::lbCuda,
       none,
       Machine(TGpuVendor::Nvidia),
       {},
       "Il motore CUDA non vede alcuna GPU, ma questo PC ne ha: probabilmente manca il driver "
       "NVIDIA o il runtime CUDA."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(NoGpuSeenWarning(c.Backend, c.Query, c.Hardware, c.RocmMajor), c.Warning);
  }
}

// ---- The engine asked -------------------------------------------------------------------

// Sets the fake's variables for one test and removes them after it.
class EngineDeviceQuery : public ::testing::Test {
 protected:
  // Each test gets its own copy of the fake under the name llama-server in a fresh temporary
  // directory. The hits file variable makes the fake record each time it is asked, which Hits()
  // reads back.
  void SetUp() override {
    fs::copy_file(TOVIMERE_FAKE_LLAMA_SERVER, Exe());
    setenv("FAKE_LLAMA_DEVICES_HITS_FILE", (FDir / "hits").c_str(), 1);
  }
  void TearDown() override {
    // Unset so that later tests, and children they spawn, do not inherit this test's device list
    // or hits file.
    unsetenv("FAKE_LLAMA_DEVICES");
    unsetenv("FAKE_LLAMA_DEVICES_HITS_FILE");
  }
  std::string Exe() const { return FDir / "llama-server"; }
  // Counts newline characters; the cache test below expects one line per time the fake was run.
  int Hits() const {
    const std::string text = ReadFile(FDir / "hits");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  TTempDir FDir;
};

// nullptr unsets the variable so the fake prints its default list, which holds only Vulkan0.
// "none" makes it list nothing. Explicit lines are printed as given, the bracketed RPC name
// included.
TEST_F(EngineDeviceQuery, TheFakeEnginesListsAreRead) {
  struct TCase {
    const char* Devices;  // nullptr: the fake's default
    std::vector<std::string> Names;
  };
  const TCase cases[] = {
      {nullptr, {"Vulkan0"}},
      {"none", {}},
      {"  ROCm0: AMD Radeon RX 7900 XTX (24560 MiB, 24000 MiB free)\n"
       "  RPC[10.0.0.2:50052]: RPC[10.0.0.2:50052] (0 MiB, 0 MiB free)",
       {"ROCm0", "RPC[10.0.0.2:50052]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Devices ? c.Devices : "default");
    // Set before each query, since the spawned engine reads its environment at start.
    if (c.Devices)
      setenv("FAKE_LLAMA_DEVICES", c.Devices, 1);
    else
      unsetenv("FAKE_LLAMA_DEVICES");
    const TDeviceQuery query = QueryEngineDevices(Exe());
    // On failure, the Problem text is printed to explain why no list came back.
    ASSERT_TRUE(query.Listed) << query.Problem;
    std::vector<std::string> names;
    for (const auto& device : query.Devices) names.push_back(device.Name);
    EXPECT_EQ(names, c.Names);
  }
}

// Four ways of failing give four Problem texts. A nonzero exit reports only the code, not the
// stderr text. A missing file reports a start failure followed by a reason in parentheses. A clean
// exit without the heading says no devices were listed. A hang past the timeout says the engine
// did not answer in time.
TEST_F(EngineDeviceQuery, AnEngineThatCannotAnswerSaysWhy) {
  WriteFile(FDir / "broken",
            "#!/bin/sh\necho 'error while loading shared libraries' >&2\nexit 127\n");
  ::chmod((FDir / "broken").c_str(), 0755);
  TDeviceQuery query = QueryEngineDevices(FDir / "broken");
  EXPECT_FALSE(query.Listed);
  EXPECT_EQ(query.Problem, "il motore è terminato con codice 127");
  query = QueryEngineDevices(FDir / "missing");
  EXPECT_FALSE(query.Listed);
  EXPECT_NE(query.Problem.find("il motore non si avvia ("), std::string::npos);
  WriteFile(FDir / "silent", "#!/bin/sh\nexit 0\n");
  ::chmod((FDir / "silent").c_str(), 0755);
  EXPECT_EQ(QueryEngineDevices(FDir / "silent").Problem, "il motore non ha elencato i dispositivi");
  // exec puts sleep in the shell's place, so the waited-on process is the sleeping one. The 200 ms
  // timeout keeps the test from waiting out the 30 s.
  WriteFile(FDir / "hang", "#!/bin/sh\nexec sleep 30\n");
  ::chmod((FDir / "hang").c_str(), 0755);
  EXPECT_EQ(QueryEngineDevices(FDir / "hang", std::chrono::milliseconds(200)).Problem,
            "il motore non ha risposto in tempo");
}

// Two threads ask for the same executable at once, and the fake must still run only once: Hits()
// == 1. A third call is answered from the cache with the default single Vulkan0.
TEST_F(EngineDeviceQuery, EachExecutableIsAskedOnceAlsoByTwoThreadsAtOnce) {
  TEngineDeviceCache cache;
  TDeviceQuery first, second;
  std::thread a([&] { first = cache.Devices(Exe()); });
  std::thread b([&] { second = cache.Devices(Exe()); });
  a.join();
  b.join();
  EXPECT_TRUE(first.Listed);
  EXPECT_EQ(first.Devices.size(), second.Devices.size());
  EXPECT_EQ(cache.Devices(Exe()).Devices.size(), 1u);
  EXPECT_EQ(Hits(), 1);

  // Another build under the same name is asked again.
  fs::remove(Exe());
  // The replacement prints only the heading, so an empty list proves the new file was run rather
  // than the cached Vulkan0 answer.
  WriteFile(Exe(), "#!/bin/sh\necho 'Available devices:'\n");
  ::chmod(Exe().c_str(), 0755);
  EXPECT_TRUE(cache.Devices(Exe()).Devices.empty());
}

}  // namespace
