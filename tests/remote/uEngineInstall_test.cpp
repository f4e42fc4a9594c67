// Engine installation against the fake hub: release shapes (runtime archives first, one
// of the engine's CUDA version, none), the platform's top-folder rule, failures, the
// listed size, links that lead out once the top folder is lifted, odd or taken names in
// the temporary folder, the temporary folders of killed installations, and a cancel.

#include "remote/uEngineInstall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/uSha256.h"
#include "fakes/lib/ArchiveBuilder.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uDiskSpace.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "remote/uEngineRecord.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The CPU and CUDA engine archives of one release. The CPU archive is the one fetched whenever the
// backend is lbCpu, even when the release also lists CUDA assets.
const char* const kCpuArchive = "llama-b4321-bin-ubuntu-x64.tar.gz";
const char* const kCudaArchive = "llama-b4321-bin-ubuntu-cuda-13.3-x64.tar.gz";
// Two runtime archives for different CUDA versions. kCudart133 shares its version with
// kCudaArchive, so the MatchingVersion case can check that the version match beats list order.
const char* const kCudart124 = "cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz";
const char* const kCudart133 = "cudart-llama-bin-ubuntu-cuda-13.3-x64.tar.gz";
// The server script that every good engine archive carries. It answers any invocation with one
// version line, and kVerified must contain that line word for word.
const char* const kGoodServer = "#!/bin/sh\necho 'version: 4321 (abc123)'\n";
const char* const kVerified = "Motore verificato: version: 4321 (abc123)";
// Expected in the log only when a CUDA backend is installed from a release that lists no runtime
// archive at all (the NoRuntime case).
const char* const kCudartWarning =
    "Attenzione: pacchetto runtime CUDA (cudart) non trovato tra gli asset. Potrebbe essere "
    "necessario installarlo manualmente.";

// Each test gets its own FDir. TMPDIR points at Tmp() for the whole test, so the installation's
// temporary folders land where TempLeftovers and the decoy files can reach them.
class EngineInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Tmp());
    // The old value is copied into a string before setenv, since setenv may change the storage the
    // getenv pointer refers to.
    const char* old = std::getenv("TMPDIR");
    FOldTmp = old ? old : "";
    setenv("TMPDIR", Tmp().c_str(), 1);
  }
  // An unset TMPDIR is stored as an empty string, so it is restored by unsetting. A TMPDIR that
  // was set but empty ends up unset too.
  void TearDown() override {
    if (FOldTmp.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", FOldTmp.c_str(), 1);
  }

  // The trailing slash lets the tests write Tmp() + name directly. Bin() has none, so callers
  // append "/cpu" and similar.
  std::string Tmp() const { return FDir / "tmp/"; }
  std::string Bin() const { return FDir / "bin"; }

  // A llama.cpp-shaped archive: everything under one top folder, the server, a shared
  // library and its link. The server answers --version as `server` says.
  std::string EngineArchive(TArchiveFormat format = TArchiveFormat::TarGz,
                            const std::string& server = kGoodServer) {
    // The counter gives every archive its own file in FDir, so building a new archive never
    // rewrites one built earlier in the same test.
    const std::string path = FDir / ("archive" + std::to_string(++FArchives));
    WriteArchive(path, format,
                 {TArchiveItem::Folder("llama-b4321"),
                  TArchiveItem::File("llama-b4321/llama-server", server, 0755),
                  TArchiveItem::File("llama-b4321/libggml-base.so.0", "library"),
                  TArchiveItem::Symlink("llama-b4321/libggml-base.so", "libggml-base.so.0")});
    // The bytes are returned rather than the path, because the hub serves them as the reply body.
    return ReadFile(path);
  }
  // The llama.cpp-shaped archive of EngineArchive with `extra` entries after its own.
  std::string EngineArchiveWith(const std::vector<TArchiveItem>& extra) {
    const std::string path = FDir / ("archive" + std::to_string(++FArchives));
    // The libggml-base.so link is left out, so an extra entry can take that name itself, as the
    // last link case does.
    std::vector<TArchiveItem> items = {
        TArchiveItem::Folder("llama-b4321"),
        TArchiveItem::File("llama-b4321/llama-server", kGoodServer, 0755),
        TArchiveItem::File("llama-b4321/libggml-base.so.0", "library")};
    items.insert(items.end(), extra.begin(), extra.end());
    WriteArchive(path, TArchiveFormat::TarGz, items);
    return ReadFile(path);
  }
  // A runtime archive with its libraries at the top, no folder.
  std::string FlatArchive(const std::vector<std::string>& files) {
    const std::string path = FDir / ("archive" + std::to_string(++FArchives));
    std::vector<TArchiveItem> items;
    // Each file's content is its own name, which lets the runtime test check an installed library
    // by comparing the two.
    for (const auto& f : files) items.push_back(TArchiveItem::File(f, f));
    WriteArchive(path, TArchiveFormat::TarGz, items);
    return ReadFile(path);
  }

  TGithubAsset Asset(const std::string& name, const std::string& path = {}) {
    // The listed size is zero here, and the tests that install such assets succeed, so zero is not
    // checked against the body. The optional path lets the asset name differ from the URL, as in
    // the test with the odd name.
    return {name, FHub.Url(path.empty() ? "/dl/" + name : path), 0};
  }
  std::vector<TGithubAsset> Assets(const std::vector<std::string>& names) {
    std::vector<TGithubAsset> assets;
    for (const auto& name : names) assets.push_back(Asset(name));
    return assets;
  }

  // Progress only counts its calls. The cancel check reads FCancel. Log lines are collected in
  // order, so a test can compare the whole sequence.
  TWorkCallbacks Callbacks() {
    return {[this](int64_t, int64_t) { ++FProgressCalls; }, [this] { return FCancel.load(); },
            [this](const std::string& line) { FLog.push_back(line); }};
  }
  // Aggregate initialization leaves the tag and the other later members of TEngineInstall at their
  // defaults.
  std::string Install(const std::vector<TGithubAsset>& assets, const TGithubAsset& engine,
                      TLlamaBackend backend, TAssetPlatform platform = TAssetPlatform::LinuxX64) {
    return InstallEngine({assets, engine, backend, Bin(), platform}, Callbacks());
  }

  // What the installation left in the temporary folder.
  std::vector<std::string> TempLeftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(Tmp()))
      found.push_back(entry.path().filename());
    return found;
  }

  TTempDir FDir;
  TFakeHub FHub;
  std::string FOldTmp;
  int FArchives = 0;
  std::vector<std::string> FLog;
  // Set by tests or by their own progress callbacks, and read back through the cancel callback
  // built in Callbacks.
  std::atomic<bool> FCancel{false};
  std::atomic<int> FProgressCalls{0};
};

// The release also lists a runtime and a CUDA engine, but with lbCpu only the chosen asset is
// downloaded. The archive's llama-b4321 folder is lifted, so its contents sit directly in bin/cpu.
TEST_F(EngineInstall, CpuEngineLandsInTheBackendFolderWithoutItsTopFolder) {
  FHub.ServeFile(std::string("/dl/") + kCpuArchive, EngineArchive());
  const auto assets = Assets({kCudart124, kCudaArchive, kCpuArchive});
  const std::string folder = Install(assets, assets[2], TLlamaBackend::lbCpu);
  EXPECT_EQ(folder, Bin() + "/cpu");
  // With no listed size and no published hash, the install still goes ahead. It logs the "cannot
  // be verified" line between the download and the extraction.
  EXPECT_EQ(FLog, (std::vector<std::string>{
                      std::string("Download di ") + kCpuArchive + "...",
                      "Il file non può essere verificato: nessun SHA-256 pubblicato.",
                      std::string("Estrazione di ") + kCpuArchive + " in " + folder + "...",
                      kVerified, "Installazione completata in: " + folder}));
  EXPECT_EQ(ReadFile(folder + "/llama-server"), kGoodServer);
  // The 0755 mode of the archived server must survive unpacking, because verification runs it.
  EXPECT_EQ(fs::status(folder + "/llama-server").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  ASSERT_TRUE(fs::is_symlink(folder + "/libggml-base.so"));
  EXPECT_EQ(fs::read_symlink(folder + "/libggml-base.so"), "libggml-base.so.0");
  EXPECT_FALSE(fs::exists(folder + "/llama-b4321"));
  EXPECT_GT(FProgressCalls.load(), 0);
  EXPECT_TRUE(TempLeftovers().empty());
  // Only the engine was fetched.
  EXPECT_EQ(FHub.RequestCount(std::string("/dl/") + kCudart124), 0u);
}

// For WindowsX64 the top folder is not lifted. The server ends up at
// <folder>/llama-b4321/llama-server, one level down.
TEST_F(EngineInstall, WindowsArchivesKeepTheirTopFolder) {
  FHub.ServeFile("/dl/llama-b4321-bin-win-cpu-x64.zip", EngineArchive(TArchiveFormat::Zip));
  const auto assets = Assets({"llama-b4321-bin-win-cpu-x64.zip"});
  const std::string folder =
      Install(assets, assets[0], TLlamaBackend::lbCpu, TAssetPlatform::WindowsX64);
  EXPECT_TRUE(fs::exists(folder + "/llama-b4321/llama-server"));
  EXPECT_FALSE(fs::exists(folder + "/llama-server"));
}

struct TRuntimeCase {
  const char* Name;
  // Release holds the asset names listed in the release. Runtime is the one name the install
  // should download in addition to Engine.
  std::vector<std::string> Release;  // the engine is kCudaArchive when listed
  TLlamaBackend Backend;
  std::string Engine;
  std::string Runtime;  // the runtime expected to be fetched; empty: none
  bool Warned;
  // Lets gtest print a case by its name instead of its raw bytes.
  friend void PrintTo(const TRuntimeCase& c, std::ostream* os) { *os << c.Name; }
};

class EngineRuntime : public EngineInstall, public ::testing::WithParamInterface<TRuntimeCase> {};

// The hub serves both runtime archives whatever the release lists. The request counts then show
// which one the install picked, or that it picked none.
TEST_P(EngineRuntime, CudaAddsTheRuntimeOfItsVersion) {
  const TRuntimeCase& c = GetParam();
  FHub.ServeFile("/dl/" + c.Engine, EngineArchive());
  for (const auto& name : {kCudart124, kCudart133})
    FHub.ServeFile(std::string("/dl/") + name, FlatArchive({std::string("lib-") + name}));
  const auto assets = Assets(c.Release);
  const std::string folder = Install(assets, Asset(c.Engine), c.Backend);
  // The folder follows the backend, not the archive. In NoRuntime the CPU archive lands in
  // bin/cuda.
  EXPECT_EQ(folder, Bin() + (c.Backend == TLlamaBackend::lbCuda ? "/cuda" : "/cpu"));
  const std::string unverified = "Il file non può essere verificato: nessun SHA-256 pubblicato.";
  std::vector<std::string> expected = {"Download di " + c.Engine + "...", unverified,
                                       "Estrazione di " + c.Engine + " in " + folder + "..."};
  // The runtime is downloaded and unpacked into the same engine folder after the engine itself. It
  // gets its own unverified line because its listed size is zero too.
  if (!c.Runtime.empty()) {
    expected.push_back("Download runtime CUDA aggiuntivo: " + c.Runtime + "...");
    expected.push_back(unverified);
    expected.push_back("Estrazione di " + c.Runtime + " in " + folder + "...");
    EXPECT_EQ(ReadFile(folder + "/lib-" + c.Runtime), "lib-" + c.Runtime);
  }
  // The warning comes after all extraction lines and before the verification line.
  if (c.Warned) expected.push_back(kCudartWarning);
  expected.push_back(kVerified);
  expected.push_back("Installazione completata in: " + folder);
  EXPECT_EQ(FLog, expected);
  // Exactly one request for the chosen runtime and none for the other. In MatchingVersion,
  // kCudart124 comes first in the list but gets zero requests.
  for (const auto& name : {kCudart124, kCudart133})
    EXPECT_EQ(FHub.RequestCount(std::string("/dl/") + name), name == c.Runtime ? 1u : 0u) << name;
  EXPECT_TRUE(fs::exists(folder + "/llama-server"));
  EXPECT_TRUE(TempLeftovers().empty());
}

// The cases cover a runtime whose version matches the engine's, a runtime of another version only,
// no runtime at all, and a CPU backend that ignores a listed runtime.
INSTANTIATE_TEST_SUITE_P(
    Releases, EngineRuntime,
    ::testing::Values(
        // Runtime archives first; the one of the engine's version wins over the first.
        TRuntimeCase{"MatchingVersion",
                     {kCudart124, kCudart133, kCpuArchive, kCudaArchive},
                     TLlamaBackend::lbCuda,
                     kCudaArchive,
                     kCudart133,
                     false},
        TRuntimeCase{"OtherVersionOnly",
                     {kCudart124, kCudaArchive},
                     TLlamaBackend::lbCuda,
                     kCudaArchive,
                     kCudart124,
                     false},
        TRuntimeCase{"NoRuntime", {kCpuArchive}, TLlamaBackend::lbCuda, kCpuArchive, "", true},
        TRuntimeCase{"CpuNeedsNone",
                     {kCudart133, kCpuArchive},
                     TLlamaBackend::lbCpu,
                     kCpuArchive,
                     "",
                     false}),
    [](const auto& info) { return std::string(info.param.Name); });

// Each failure must leave Tmp() empty: a 404, a body that is not an archive, and a bin folder that
// cannot be created.
TEST_F(EngineInstall, FailuresLeaveNothingInTheTemporaryFolder) {
  FHub.ServeStatus(std::string("/dl/") + kCpuArchive, 404, "missing");
  const auto assets = Assets({kCpuArchive});
  EXPECT_EQ(ErrorOf([&] { Install(assets, assets[0], TLlamaBackend::lbCpu); }),
            "Download fallito: HTTP 404 Not Found");
  EXPECT_TRUE(TempLeftovers().empty());
  EXPECT_FALSE(fs::exists(Bin() + "/cpu/llama-server"));

  // Not an archive: the download succeeds, the extraction fails, the archive still goes.
  FHub.ServeFile(std::string("/dl/") + kCpuArchive, "not an archive at all");
  // ErrorOf yields "(no error)" when nothing is thrown, as the listed-size test also relies on.
  // Any other message means the install failed.
  EXPECT_NE(ErrorOf([&] { Install(assets, assets[0], TLlamaBackend::lbCpu); }), "(no error)");
  EXPECT_TRUE(TempLeftovers().empty());

  // A bin folder that cannot be made: nothing is fetched.
  WriteFile(FDir / "blocked", "a file");
  // "blocked" is a regular file, so bin cannot be created under it. The request count stays at 2,
  // from the 404 and the non-archive downloads only.
  EXPECT_THROW(
      InstallEngine({assets, assets[0], TLlamaBackend::lbCpu, FDir / "blocked/bin"}, Callbacks()),
      std::exception);
  EXPECT_EQ(FHub.RequestCount(std::string("/dl/") + kCpuArchive), 2u);
}

// An archive that would fit by itself but not with its unpacked files (estimated at three
// times its size) is refused before a byte is fetched; the installed engine stays.
TEST_F(EngineInstall, AnEngineThatWouldNotFitUnpackedIsRefusedBeforeAnyByte) {
  // A first install puts an engine in place; the refused install must leave it untouched.
  FHub.ServeFile(std::string("/dl/") + kCpuArchive, EngineArchive());
  const auto assets = Assets({kCpuArchive});
  Install(assets, assets[0], TLlamaBackend::lbCpu);
  const std::optional<int64_t> available = AvailableBytes(Bin());
  ASSERT_TRUE(available.has_value());
  TGithubAsset big = assets[0];
  // With, for example, 900 MB free, the listed size is 300 MB. The archive alone fits, but 300 MB
  // plus the 900 MB unpacked estimate is 1200 MB, which does not.
  big.SizeBytes = *available / 3;
  const std::string error = ErrorOf([&] { Install(assets, big, TLlamaBackend::lbCpu); });
  EXPECT_EQ(error.rfind("Spazio su disco insufficiente: servono ", 0), 0u) << error;
  // Still the single request from the first install, so the refusal happens before the download
  // starts.
  EXPECT_EQ(FHub.RequestCount(std::string("/dl/") + kCpuArchive), 1u);
  EXPECT_TRUE(TempLeftovers().empty());
  EXPECT_TRUE(fs::exists(Bin() + "/cpu/llama-server"));
  // The staging folder .cpu.new is never created for a refused install.
  EXPECT_FALSE(fs::exists(Bin() + "/.cpu.new"));
}

TEST_F(EngineInstall, AssetNameCannotLeaveTheTemporaryFolder) {
  // A name with folders in it must not put the archive (and its deletion) elsewhere.
  WriteFile(FDir / kCpuArchive, "not ours");
  FHub.ServeFile("/dl/odd", EngineArchive());
  // The asset name climbs out of the temporary folder and points at the decoy file in FDir, while
  // the URL is a plain path.
  const TGithubAsset odd = Asset(std::string("../") + kCpuArchive, "/dl/odd");
  Install({odd}, odd, TLlamaBackend::lbCpu);
  EXPECT_TRUE(fs::exists(Bin() + "/cpu/llama-server"));
  // The decoy has the archive's file name, so it would have been overwritten or deleted had the
  // name been used as given.
  EXPECT_EQ(ReadFile(FDir / kCpuArchive), "not ours");
  EXPECT_TRUE(TempLeftovers().empty());
}

// The size GitHub lists for the archive must be the size that arrives, whether the
// server declares another length or the transfer ends short or long without one.
TEST_F(EngineInstall, TheArchiveMustHaveItsListedSize) {
  const std::string archive = EngineArchive();
  const auto size = static_cast<int64_t>(archive.size());
  auto mismatch = [](int64_t got, int64_t listed) {
    return "Verifica fallita: il file scaricato non corrisponde (dimensione: " +
           std::to_string(got) + " byte invece di " + std::to_string(listed) + ")";
  };
  struct TCase {
    const char* Name;
    TBodyMode Mode;
    int64_t Listed;
    std::string Error;  // empty: installed
  };
  // In Length mode the hub declares the body's real length, which here is one byte more than
  // listed. In NoLength mode the body just ends. Every message reports the received size, which is
  // always the full archive, against the listed size.
  const TCase cases[] = {
      {"declared longer than listed", TBodyMode::Length, size - 1, mismatch(size, size - 1)},
      {"shorter than listed", TBodyMode::NoLength, size + 100, mismatch(size, size + 100)},
      {"longer than listed", TBodyMode::NoLength, size - 100, mismatch(size, size - 100)},
      {"as listed", TBodyMode::NoLength, size, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeReply reply;
    reply.Body = archive;
    reply.Mode = c.Mode;
    // Each case replaces the previous reply for the same path.
    FHub.Serve(std::string("/dl/") + kCpuArchive, reply);
    TGithubAsset asset = Asset(kCpuArchive);
    asset.SizeBytes = c.Listed;
    const std::string error = ErrorOf([&] { Install({asset}, asset, TLlamaBackend::lbCpu); });
    EXPECT_EQ(error, c.Error.empty() ? "(no error)" : c.Error);
    // Only the "as listed" case installs. Because it runs last, the earlier cases find no
    // installed engine, so this check really tests that they installed nothing.
    EXPECT_EQ(fs::exists(Bin() + "/cpu/llama-server"), c.Error.empty());
    EXPECT_TRUE(TempLeftovers().empty());
  }
}

// Links that lead inside the staging folder as unpacked, but out of the engine folder
// once the archive's top folder is lifted into its place: the whole archive is refused,
// nothing of it stays, and no other engine is touched.
TEST_F(EngineInstall, LinksLeadingOutOfTheEngineFolderAreRefusedWhole) {
  // A vulkan engine and a cpu engine are installed first. This gives the links another backend's
  // server to aim at and gives the refused install a cpu engine it must leave alone.
  FHub.ServeFile("/dl/good.tar.gz", EngineArchive());
  const TGithubAsset good = Asset("good.tar.gz");
  Install({good}, good, TLlamaBackend::lbVulkan);
  Install({good}, good, TLlamaBackend::lbCpu);
  // Snapshot covers the whole bin tree, so a change to either engine, or a stray staging folder,
  // breaks the equality below.
  const auto before = Snapshot(Bin());

  struct TCase {
    const char* Name;
    std::vector<TArchiveItem> Links;
  };
  // While unpacked, "up" inside llama-b4321 resolves to the staging folder. Once that folder is
  // lifted into bin/cpu, "up" resolves to bin itself.
  const TCase cases[] = {
      {"up to the engines' folder", {TArchiveItem::Symlink("llama-b4321/up", "..")}},
      {"the record's temporary name onto another backend's server",
       {TArchiveItem::Symlink(std::string("llama-b4321/") + kEngineRecordFile + ".tmp",
                              "../vulkan/llama-server")}},
      {"back in through the top folder's own name",
       {TArchiveItem::Symlink("llama-b4321/here", "."),
        TArchiveItem::Symlink("llama-b4321/libggml-base.so",
                              "here/../llama-b4321/libggml-base.so.0")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FHub.ServeFile("/dl/bad.tar.gz", EngineArchiveWith(c.Links));
    const TGithubAsset bad = Asset("bad.tar.gz");
    const std::string error = ErrorOf([&] { Install({bad}, bad, TLlamaBackend::lbCpu); });
    EXPECT_TRUE(error.starts_with(
        "Estrazione di bad.tar.gz non riuscita: L'archivio contiene una voce che finirebbe "
        "fuori dalla cartella di destinazione: "))
        << error;
    EXPECT_EQ(Snapshot(Bin()), before);
    EXPECT_TRUE(TempLeftovers().empty());
  }
}

// A process of its own that makes a private temporary folder with a partial archive in
// it, as an installation does, and waits there until it is killed.
class TTempFolderHolder {
 public:
  // The child creates the folder, writes the partial archive and then sends the path and a newline
  // over the pipe. The parent reads until the newline or end of file. If the child fails, it
  // closes the pipe without writing and Path() stays empty, which the test asserts against.
  TTempFolderHolder() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    FPid = ::fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      ::close(fds[0]);
      try {
        // A SIGKILL runs no destructor, so the folder outlives the killed child just as a killed
        // installation's folder would.
        const TPrivateTempFolder folder;
        WriteFile(folder.Path() + "/llama-b4321-bin-ubuntu-x64.tar.gz.part", "partial");
        const std::string line = folder.Path() + "\n";
        // The child pauses only after the whole line is written. On a short write it leaves the
        // try block, and the folder's destructor removes the folder.
        if (::write(fds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()))
          for (;;) ::pause();
      } catch (...) {
      }
      ::_exit(3);
    }
    ::close(fds[1]);
    // Reads one byte at a time so that nothing after the newline is consumed.
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') FPath += c;
    ::close(fds[0]);
  }
  // Makes sure no child outlives the test, whichever holders the test killed itself.
  ~TTempFolderHolder() { Kill(); }
  TTempFolderHolder(const TTempFolderHolder&) = delete;
  TTempFolderHolder& operator=(const TTempFolderHolder&) = delete;

  const std::string& Path() const { return FPath; }
  // waitpid reaps the child, so once Kill returns, no process holds the folder any more.
  void Kill() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    // A pid of -1 turns later calls and the destructor into no-ops.
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  std::string FPath;
};

// A killed installation leaves its temporary folder with the partial archive: the next
// installation removes it, but leaves alone a folder another running installation
// holds and whatever is not such a folder of this user's.
TEST_F(EngineInstall, TemporaryFoldersOfKilledInstallationsGoAtTheNextOne) {
  TTempFolderHolder killed;
  TTempFolderHolder running;
  ASSERT_FALSE(killed.Path().empty());
  ASSERT_FALSE(running.Path().empty());
  // Killed before any install, so its folder and partial archive remain on disk.
  killed.Kill();
  ASSERT_TRUE(fs::exists(killed.Path()));

  WriteFile(FDir / "victim/file", "the user's own");
  // Names close to the private-folder pattern that must survive: an extra segment, four
  // characters, another prefix and seven characters. The cancel test checks the real pattern,
  // "tovimere-" plus exactly six letters or digits.
  std::vector<std::string> others = {"tovimere-test-AbC123", "tovimere-Ab12", "other-AbC123",
                                     "tovimere-AbC1234"};
  for (const auto& name : others) WriteFile(Tmp() + name + "/inside", "kept");
  // A link with a matching name that points at the user's folder. Neither the link nor what it
  // points at may be removed.
  fs::create_symlink(FDir / "victim", Tmp() + "tovimere-Lnk123");
  WriteFile(Tmp() + "tovimere-Fil123", "a file");
  others.insert(others.end(), {"tovimere-Lnk123", "tovimere-Fil123"});
  // Giving the folder to another user needs root, so this decoy is added only then.
  if (::geteuid() == 0) {
    // Another user's, under the same kind of name.
    WriteFile(Tmp() + "tovimere-Nob123/inside", "kept");
    ASSERT_EQ(::chown((Tmp() + "tovimere-Nob123").c_str(), kNobodyId, kNobodyId), 0);
    others.push_back("tovimere-Nob123");
  }

  FHub.ServeFile(std::string("/dl/") + kCpuArchive, EngineArchive());
  const auto assets = Assets({kCpuArchive});
  Install(assets, assets[0], TLlamaBackend::lbCpu);
  EXPECT_FALSE(fs::exists(killed.Path()));
  EXPECT_EQ(ReadFile(running.Path() + "/llama-b4321-bin-ubuntu-x64.tar.gz.part"), "partial");
  // symlink_status makes the link count by itself rather than by the folder it points at.
  for (const auto& name : others) EXPECT_TRUE(fs::exists(fs::symlink_status(Tmp() + name))) << name;
  EXPECT_EQ(ReadFile(FDir / "victim/file"), "the user's own");
  EXPECT_TRUE(fs::is_symlink(Tmp() + "tovimere-Lnk123"));

  // Once its process is gone, the next installation takes it too.
  running.Kill();
  // The second install runs after running.Kill(), so the second holder's folder is now that of a
  // dead process.
  Install(assets, assets[0], TLlamaBackend::lbCpu);
  EXPECT_FALSE(fs::exists(running.Path()));
  std::vector<std::string> left = TempLeftovers();
  std::sort(left.begin(), left.end());
  std::sort(others.begin(), others.end());
  // After both sweeps, exactly the decoys are left in Tmp(), and nothing of either install.
  EXPECT_EQ(left, others);
}

TEST_F(EngineInstall, TempArchiveNameIsTheLastComponent) {
  // Only the last component is kept, and backslashes count as separators. A name that ends up
  // empty, "." or ".." falls back to "llama-engine-archive".
  const std::pair<std::string, std::string> cases[] = {
      {"a.tar.gz", "a.tar.gz"},         {"../a.tar.gz", "a.tar.gz"},
      {"x\\y\\a.zip", "a.zip"},         {"/abs/a.zip", "a.zip"},
      {"", "llama-engine-archive"},     {"..", "llama-engine-archive"},
      {"dir/", "llama-engine-archive"}, {"dir/.", "llama-engine-archive"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(TempArchiveName(name), expected) << name;
}

// The decoys sit directly in Tmp(). The install works in its own private folder and must neither
// follow the link nor fail.
TEST_F(EngineInstall, NamesTakenInTheTemporaryFolderAreLeftAlone) {
  // Other users can take any name there first: a folder where the archive would go, a
  // link to one of the user's files where a partial file would.
  const std::string victim = FDir / "precious.txt";
  WriteFile(victim, "the user's own file");
  const std::string taken = Tmp() + kCpuArchive;
  fs::create_directory(taken);
  fs::create_symlink(victim, taken + ".part");
  FHub.ServeFile(std::string("/dl/") + kCpuArchive, EngineArchive());
  const auto assets = Assets({kCpuArchive});
  Install(assets, assets[0], TLlamaBackend::lbCpu);
  EXPECT_TRUE(fs::exists(Bin() + "/cpu/llama-server"));
  EXPECT_EQ(ReadFile(victim), "the user's own file");
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_TRUE(fs::is_symlink(taken + ".part"));
  // Only the two decoys remain, and the install's own folder is gone.
  EXPECT_EQ(TempLeftovers().size(), 2u);
}

TEST_F(EngineInstall, CancelDuringTheTransferUnpacksNothing) {
  TFakeReply reply;
  // The 4 MiB of padding comes to 256 chunks of 16 KiB. At 20 ms per chunk that is about five
  // seconds, so the cancel is sure to land mid-transfer.
  reply.Body = EngineArchive() + std::string(4 << 20, '\0');  // padding slows it
  reply.ChunkSize = 16 * 1024;
  reply.ChunkDelay = 20ms;
  FHub.Serve(std::string("/dl/") + kCpuArchive, reply);
  const auto assets = Assets({kCpuArchive});

  std::vector<std::string> seen;
  std::string permissionsSeen;
  TWorkCallbacks callbacks = Callbacks();
  // Runs its check on the first call that has received bytes. After that, FCancel is set and every
  // later call returns at once.
  callbacks.Progress = [&](int64_t received, int64_t) {
    if (received == 0 || FCancel) return;
    // Meanwhile the archive grows in a folder of this installation's own, open to its
    // owner only, under a partial name of its own.
    for (const auto& entry : fs::directory_iterator(Tmp())) {
      seen.push_back(entry.path().filename());
      const auto perms = fs::status(entry.path()).permissions() & fs::perms::all;
      permissionsSeen = perms == fs::perms::owner_all ? "owner only" : "open";
      for (const auto& inner : fs::directory_iterator(entry.path()))
        seen.push_back(inner.path().filename());
    }
    FCancel = true;
  };
  EXPECT_THROW(InstallEngine({assets, assets[0], TLlamaBackend::lbCpu, Bin()}, callbacks), EAbort);
  // Exactly two names: the install's private folder and, inside it, the partial file. No final
  // archive name is present yet.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(std::regex_match(seen[0], std::regex("tovimere-[A-Za-z0-9]{6}"))) << seen[0];
  EXPECT_EQ(seen[1], std::string(kCpuArchive) + ".part");
  EXPECT_EQ(permissionsSeen, "owner only");
  EXPECT_FALSE(fs::exists(Bin() + "/cpu/llama-server"));
  EXPECT_TRUE(TempLeftovers().empty());
  // The log stops after the download line, with no extraction or verification line.
  EXPECT_EQ(FLog, std::vector<std::string>{std::string("Download di ") + kCpuArchive + "..."});
}

TEST_F(EngineInstall, CancelAfterTheTransferUnpacksNothing) {
  FHub.ServeFile(std::string("/dl/") + kCpuArchive, EngineArchive());
  const auto assets = Assets({kCpuArchive});
  TWorkCallbacks callbacks = Callbacks();
  // Cancelled once the last byte has arrived.
  bool cancelAfter = false;
  // The cancel check reads the flag that the progress callback sets, so the download itself
  // completes and the abort comes after the last byte.
  callbacks.IsCancelled = [&] { return cancelAfter; };
  callbacks.Progress = [&](int64_t received, int64_t total) {
    // total > 0 keeps a call with a zero total from matching received == total at zero bytes.
    if (total > 0 && received == total) cancelAfter = true;
  };
  EXPECT_THROW(InstallEngine({assets, assets[0], TLlamaBackend::lbCpu, Bin()}, callbacks), EAbort);
  EXPECT_FALSE(fs::exists(Bin() + "/cpu/llama-server"));
  EXPECT_TRUE(TempLeftovers().empty());
}

// ---- Staged installation ----

TEST_F(EngineInstall, EachInstallationRecordsItsBuildAndKeepsTheOneItReplaced) {
  // The second server prints extra lines around its version line. The record must keep only the
  // "version:" line.
  const std::string first = EngineArchive();
  FHub.ServeFile("/dl/first.tar.gz", first);
  FHub.ServeFile("/dl/second.tar.gz",
                 EngineArchive(TArchiveFormat::TarGz,
                               "#!/bin/sh\necho 'ggml_vulkan: 0 devices'\necho 'version: 4400 "
                               "(def456)'\necho 'built with cc'\n"));
  // A staging folder left by a crash goes first.
  WriteFile(Bin() + "/.cpu.new/half-written", "junk");

  // Passing a tag makes the install write a record into the engine folder.
  TEngineInstall install{{},    Asset("first.tar.gz"),    TLlamaBackend::lbCpu,
                         Bin(), TAssetPlatform::LinuxX64, "b4321"};
  InstallEngine(install, Callbacks());
  const auto record = ReadEngineRecord(Bin() + "/cpu");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Tag, "b4321");
  EXPECT_EQ(record->AssetName, "first.tar.gz");
  // The record's hash is that of the exact bytes served, archive included, not of the unpacked
  // files.
  TSha256 hash;
  hash.Update(first);
  EXPECT_EQ(record->Sha256, hash.HexDigest());
  EXPECT_EQ(record->VersionLine, "version: 4321 (abc123)");
  EXPECT_FALSE(record->InstalledAt.empty());
  // The crash-left staging folder and the new one are both gone, and a first install leaves no
  // previous build.
  EXPECT_FALSE(fs::exists(Bin() + "/.cpu.new"));
  EXPECT_FALSE(fs::exists(Bin() + "/cpu.previous"));

  install.Engine = Asset("second.tar.gz");
  install.Tag = "b4400";
  InstallEngine(install, Callbacks());
  EXPECT_EQ(ReadEngineRecord(Bin() + "/cpu")->Tag, "b4400");
  EXPECT_EQ(ReadEngineRecord(Bin() + "/cpu")->VersionLine, "version: 4400 (def456)");
  // The replaced build moves to cpu.previous with its own record and server.
  EXPECT_EQ(ReadEngineRecord(Bin() + "/cpu.previous")->Tag, "b4321");
  EXPECT_EQ(ReadFile(Bin() + "/cpu.previous/llama-server"), kGoodServer);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Bin())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Bin holds nothing but the current and the previous build: no staging folder and no other copy.
  EXPECT_EQ(names, (std::vector<std::string>{"cpu", "cpu.previous"}));
}

// Declared ahead so TBadBuildCase can hold a builder that takes the fixture.
class EngineBadBuild;

struct TBadBuildCase {
  const char* Name;
  // The engine archive as served: made by the fixture.
  std::function<std::string(EngineBadBuild&)> Archive;
  const char* ErrorStart;
  friend void PrintTo(const TBadBuildCase& c, std::ostream* os) { *os << c.Name; }
};

class EngineBadBuild : public EngineInstall, public ::testing::WithParamInterface<TBadBuildCase> {
 public:
  std::string WithServer(const std::string& server) {
    return EngineArchive(TArchiveFormat::TarGz, server);
  }
  // A top folder with a library but no llama-server, so verification has nothing to run.
  std::string WithoutServer() {
    const std::string path = FDir / "noserver.tar.gz";
    WriteArchive(path, TArchiveFormat::TarGz,
                 {TArchiveItem::Folder("llama-b4400"),
                  TArchiveItem::File("llama-b4400/libggml-base.so.0", "library")});
    return ReadFile(path);
  }
  // An archive cut in the middle of a big entry, after the server has been unpacked.
  std::string CutHalfway() {
    const std::string path = FDir / "cut.tar.gz";
    TArchiveItem big = TArchiveItem::File("llama-b4400/libggml-cpu.so", "");
    // A 4 MiB entry whose bytes come from the generator instead of a string.
    big.GeneratedSize = 4 << 20;
    // Each buffer's bytes follow from its offset by xor-shifts, so the content is repeatable and
    // does not compress. The gzip stream stays large enough that its midpoint falls inside this
    // entry.
    big.Generate = [](int64_t offset, std::string& buffer) {
      uint64_t x = static_cast<uint64_t>(offset) * 2654435761u + 1;
      for (char& c : buffer) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
      }
    };
    WriteArchive(path, TArchiveFormat::TarGz,
                 {TArchiveItem::Folder("llama-b4400"),
                  TArchiveItem::File("llama-b4400/llama-server", kGoodServer, 0755), big});
    const std::string whole = ReadFile(path);
    // Half of the compressed bytes: the server unpacks, and the big entry then breaks off.
    return whole.substr(0, whole.size() / 2);
  }
};

// After two installs, bin holds cpu and cpu.previous. A failed third install must neither rotate
// them nor leave anything behind.
TEST_P(EngineBadBuild, LeavesTheInstalledEngineAsItWas) {
  // An engine and its previous build in place, as after two installations.
  FHub.ServeFile("/dl/good.tar.gz", EngineArchive());
  TEngineInstall install{{},    Asset("good.tar.gz"),     TLlamaBackend::lbCpu,
                         Bin(), TAssetPlatform::LinuxX64, "b4321"};
  InstallEngine(install, Callbacks());
  install.Tag = "b4322";
  InstallEngine(install, Callbacks());
  const auto before = Snapshot(Bin());

  FHub.ServeFile("/dl/bad.tar.gz", GetParam().Archive(*this));
  install.Engine = Asset("bad.tar.gz");
  install.Tag = "b4400";
  // The Hangs case sleeps far longer than this limit, so the version check gives up after 300 ms.
  install.VersionLimit = 300ms;
  const std::string error = ErrorOf([&] { InstallEngine(install, Callbacks()); });
  EXPECT_TRUE(error.starts_with(GetParam().ErrorStart)) << error;
  EXPECT_EQ(Snapshot(Bin()), before);
  EXPECT_FALSE(fs::exists(Bin() + "/.cpu.new"));
  EXPECT_TRUE(TempLeftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Builds, EngineBadBuild,
    ::testing::Values(
        TBadBuildCase{"ExitsWithAnError",
                      [](EngineBadBuild& t) {
                        // A correct version line is not enough when the server exits with a
                        // non-zero status.
                        return t.WithServer("#!/bin/sh\necho 'version: 4400 (x)'\nexit 3\n");
                      },
                      "Verifica del nuovo motore non riuscita: "},
        TBadBuildCase{"Hangs",
                      [](EngineBadBuild& t) { return t.WithServer("#!/bin/sh\nexec sleep 600\n"); },
                      "Verifica del nuovo motore non riuscita: "},
        TBadBuildCase{"PrintsNoVersion",
                      [](EngineBadBuild& t) { return t.WithServer("#!/bin/sh\necho hello\n"); },
                      "Verifica del nuovo motore non riuscita: "},
        TBadBuildCase{"HasNoServer", [](EngineBadBuild& t) { return t.WithoutServer(); },
                      "Verifica del nuovo motore non riuscita: "},
        TBadBuildCase{"ExtractionFailsHalfway", [](EngineBadBuild& t) { return t.CutHalfway(); },
                      "Estrazione di bad.tar.gz non riuscita: "}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
