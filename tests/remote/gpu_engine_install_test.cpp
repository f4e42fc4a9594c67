// The ROCm and OpenVINO engines installed, recorded and swapped back like the others, each
// in a folder of its own beside the engines of the other backends.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/lib/ArchiveBuilder.h"
#include "fakes/lib/FakeHub.h"
#include "remote/uEngineInstall.h"
#include "remote/uEngineRecord.h"
#include "remote/uEngineStore.h"
#include "remote/uGitHubReleases.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Server(int build) {
  return "#!/bin/sh\necho 'version: " + std::to_string(build) + " (abc123)'\n";
}

// Folder is the engine's directory name under bin. The two archive names come from consecutive
// releases that carry different runtime versions.
struct TGpuEngineCase {
  TLlamaBackend Backend;
  std::string Folder;
  std::string OlderArchive, NewerArchive;
};

class GpuEngineInstall : public ::testing::TestWithParam<TGpuEngineCase> {
 protected:
  std::string Bin() const { return FDir / "bin"; }

  // A release's engine archive in llama.cpp's shape, served by the hub.
  TGithubAsset Serve(const std::string& name, int build) {
    // The archive is built in the temp dir and its bytes are served by the hub under /dl/<name>.
    // The returned asset points at that URL with a size of 0.
    const std::string path = FDir / ("archive-" + name);
    // The top folder llama-b<build> mirrors a release archive's layout: an executable server with
    // mode 0755, plus a library file.
    const std::string top = "llama-b" + std::to_string(build);
    WriteArchive(
        path, TArchiveFormat::TarGz,
        {TArchiveItem::Folder(top), TArchiveItem::File(top + "/llama-server", Server(build), 0755),
         TArchiveItem::File(top + "/libggml-hip.so", "library")});
    FHub.ServeFile("/dl/" + name, ReadFile(path));
    return {name, FHub.Url("/dl/" + name), 0};
  }

  void Install(const std::vector<TGithubAsset>& assets, const TGithubAsset& engine,
               const std::string& tag) {
    TEngineInstall install{assets, engine, GetParam().Backend, Bin(), TAssetPlatform::LinuxX64,
                           tag};
    // The first callback ignores its two numbers, the second always answers false, and the third
    // collects every log line in FLog so the CUDA check below can scan them.
    InstallEngine(install, {[](int64_t, int64_t) {}, [] { return false; },
                            [this](const std::string& line) { FLog.push_back(line); }});
  }

  TTempDir FDir;
  TFakeHub FHub;
  std::vector<std::string> FLog;
};

TEST_P(GpuEngineInstall, InstalledRecordedAndSwappedBackInItsOwnFolder) {
  const TGpuEngineCase& c = GetParam();
  // Another backend's engine is there already and must stay as it is.
  WriteFile(Bin() + "/vulkan/llama-server", Server(4000));

  const TGithubAsset older = Serve(c.OlderArchive, 7300);
  // The vulkan asset points at /dl/none, which is never served. The install therefore only works
  // if the backend's own archive is the one chosen.
  const std::vector<TGithubAsset> firstRelease{
      {"llama-b7300-bin-ubuntu-vulkan-x64.tar.gz", FHub.Url("/dl/none"), 0}, older};
  ASSERT_EQ(
      FindAssetByPattern(firstRelease, AssetPatternFor(c.Backend, TAssetPlatform::LinuxX64))->Name,
      c.OlderArchive);
  Install(firstRelease, older, "b7300");
  // Built once and queried again after the later install and restore, so each of its queries is
  // expected to reflect the folders as they are on disk at that moment.
  const TEngineStore store(Bin(), c.Backend);
  EXPECT_EQ(store.CurrentFolder(), Bin() + "/" + c.Folder);
  EXPECT_EQ(ReadFile(store.CurrentFolder() + "/llama-server"), Server(7300));
  EXPECT_EQ(ReadEngineRecord(store.CurrentFolder())->AssetName, c.OlderArchive);
  // The first install of a backend leaves nothing to swap back to.
  EXPECT_FALSE(store.HasPrevious());
  // No CUDA runtime is looked for beside these engines.
  EXPECT_TRUE(std::none_of(FLog.begin(), FLog.end(), [](const std::string& line) {
    return line.find("CUDA") != std::string::npos;
  }));

  // The next release carries another runtime version in the archive name.
  const TGithubAsset newer = Serve(c.NewerArchive, 7400);
  // The second install moves the b7300 engine aside into the previous folder and records b7400 as
  // current.
  Install({newer}, newer, "b7400");
  EXPECT_EQ(ReadEngineRecord(store.CurrentFolder())->Tag, "b7400");
  EXPECT_EQ(ReadEngineRecord(store.CurrentFolder())->VersionLine, "version: 7400 (abc123)");
  EXPECT_EQ(ReadEngineRecord(store.PreviousFolder())->Tag, "b7300");
  ASSERT_TRUE(store.HasPrevious());

  // Restoring swaps current and previous, so the two asset names trade places.
  TEngineStore(Bin(), c.Backend).RestorePrevious();
  EXPECT_EQ(ReadEngineRecord(store.CurrentFolder())->AssetName, c.OlderArchive);
  EXPECT_EQ(ReadEngineRecord(store.PreviousFolder())->AssetName, c.NewerArchive);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Bin())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Exactly three entries are expected: the backend's folder, its .previous folder and the
  // untouched vulkan folder. No staging folder may remain.
  std::vector<std::string> expected{c.Folder, c.Folder + ".previous", "vulkan"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(ReadFile(Bin() + "/vulkan/llama-server"), Server(4000));
}

// Each instance is named after BackendToStr of its backend, for example "rocm" or "openvino".
INSTANTIATE_TEST_SUITE_P(
    Backends, GpuEngineInstall,
    ::testing::Values(TGpuEngineCase{TLlamaBackend::lbRocm, "rocm",
                                     "llama-b7300-bin-ubuntu-rocm-6.4.3-x64.tar.gz",
                                     "llama-b7400-bin-ubuntu-rocm-7.0-x64.tar.gz"},
                      TGpuEngineCase{TLlamaBackend::lbOpenVino, "openvino",
                                     "llama-b7300-bin-ubuntu-openvino-2025.2.0-x64.tar.gz",
                                     "llama-b7400-bin-ubuntu-openvino-2025.3-x64.tar.gz"}),
    [](const auto& info) { return BackendToStr(info.param.Backend); });

// .rocm.swap holds what was current when the restore stopped. Cleanup is expected to rename it
// back to rocm, keep rocm.previous, delete the half-written .openvino.new, and return an empty
// string.
TEST(GpuEngineLeftovers, AnInterruptedSwapOfTheNewBackendsIsUndoneAtStart) {
  TTempDir dir;
  const std::string bin = dir / "bin";
  // A restore of the ROCm engine cut short after its first rename.
  WriteFile(bin + "/.rocm.swap/llama-server", "current");
  WriteFile(bin + "/rocm.previous/llama-server", "previous");
  WriteFile(bin + "/.openvino.new/half", "junk");
  EXPECT_EQ(RemoveAllEngineLeftovers(bin), "");
  EXPECT_EQ(ReadFile(bin + "/rocm/llama-server"), "current");
  EXPECT_EQ(ReadFile(bin + "/rocm.previous/llama-server"), "previous");
  EXPECT_FALSE(fs::exists(bin + "/.openvino.new"));
}

}  // namespace
