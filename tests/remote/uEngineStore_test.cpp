/*
 * Tests TEngineStore, which keeps for one backend a current build folder, a previous one and a
 * hidden staging folder under a single bin directory, and moves builds between them by renames.
 * PrepareStaging clears leftovers and hands back an empty staging folder to fill. PromoteStaging
 * shifts current to previous and staging to current, and RestorePrevious swaps current and
 * previous. RemoveLeftovers repairs the names after an interrupted swap. The replaceable Rename
 * hook lets tests fail a chosen rename, or kill a forked child right after it, and Snapshot trees
 * compare folder contents. Further cases check that LiftSingleTopFolder flattens an archive's lone
 * top folder and leaves every other layout alone.
 */
#include "remote/uEngineStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/lib/ArchiveBuilder.h"
#include "remote/uArchive.h"
#include "remote/uGitHubReleases.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// An engine build as an archive leaves it: the server, a library and its link.
void MakeBuild(const std::string& folder, const std::string& build) {
  // The script prints a build-specific version line, and the versioned library plus its relative
  // link make each build's snapshot distinct and include a symlink.
  WriteFile(folder + "/llama-server", "#!/bin/sh\necho 'version: " + build + " (abc)'\n");
  WriteFile(folder + "/libggml.so.0.0." + build, "library of " + build);
  fs::create_symlink("libggml.so.0.0." + build, folder + "/libggml.so");
}

// Stages `build` as an installation would.
void Stage(TEngineStore& store, const std::string& build) {
  MakeBuild(store.PrepareStaging(), build);
}

// Sorted because directory_iterator order is unspecified, so comparisons do not depend on the
// filesystem.
std::vector<std::string> BinEntries(const std::string& bin) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(bin)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class EngineStore : public ::testing::Test {
 protected:
  std::string Bin() const { return FRoot / "bin"; }
  std::vector<std::string> BinEntries() const { return ::BinEntries(Bin()); }
  // A fresh temporary root for each test; Bin() is its "bin" subfolder.
  TTempDir FRoot;
};

TEST_F(EngineStore, EachPromotionKeepsTheReplacedBuildAsThePreviousOne) {
  TTempDir expected;
  // Reference copies built apart from the store, so snapshots compare contents rather than folder
  // names.
  for (const char* build : {"7300", "7319", "7321"}) MakeBuild(expected / build, build);

  // The trailing slash is absorbed: the derived names below contain no doubled separator.
  TEngineStore store(Bin() + "/", TLlamaBackend::lbVulkan);
  EXPECT_EQ(store.CurrentFolder(), Bin() + "/vulkan");
  EXPECT_EQ(store.PreviousFolder(), Bin() + "/vulkan.previous");
  EXPECT_EQ(store.StagingFolder(), Bin() + "/.vulkan.new");

  Stage(store, "7300");
  store.PromoteStaging();
  EXPECT_EQ(Snapshot(store.CurrentFolder()), Snapshot(expected / "7300"));
  // The first promotion into an empty store leaves no previous build, and the staging folder is
  // gone.
  EXPECT_FALSE(store.HasPrevious());
  EXPECT_EQ(BinEntries(), (std::vector<std::string>{"vulkan"}));

  Stage(store, "7319");
  store.PromoteStaging();
  EXPECT_EQ(Snapshot(store.CurrentFolder()), Snapshot(expected / "7319"));
  EXPECT_TRUE(store.HasPrevious());
  // The second promotion moved 7300 from current to previous.
  EXPECT_EQ(Snapshot(store.PreviousFolder()), Snapshot(expected / "7300"));

  Stage(store, "7321");
  store.PromoteStaging();
  EXPECT_EQ(Snapshot(store.CurrentFolder()), Snapshot(expected / "7321"));
  // The third promotion drops 7300: only one previous build is kept.
  EXPECT_EQ(Snapshot(store.PreviousFolder()), Snapshot(expected / "7319"));
  EXPECT_EQ(BinEntries(), (std::vector<std::string>{"vulkan", "vulkan.previous"}));
}

TEST_F(EngineStore, RestoringSwapsAndSwapsBack) {
  TTempDir expected;
  for (const char* build : {"7300", "7319"}) MakeBuild(expected / build, build);
  TEngineStore store(Bin(), TLlamaBackend::lbCpu);
  // With no previous build, restoring fails at once, and the message names the backend folder,
  // here cpu.
  EXPECT_EQ(ErrorOf([&] { store.RestorePrevious(); }),
            "Nessuna versione precedente del motore cpu da ripristinare.");
  Stage(store, "7300");
  store.PromoteStaging();
  Stage(store, "7319");
  store.PromoteStaging();

  // Restoring twice returns to the starting state, because each restore is a swap of the two
  // folders.
  store.RestorePrevious();
  EXPECT_EQ(Snapshot(store.CurrentFolder()), Snapshot(expected / "7300"));
  EXPECT_EQ(Snapshot(store.PreviousFolder()), Snapshot(expected / "7319"));
  store.RestorePrevious();
  EXPECT_EQ(Snapshot(store.CurrentFolder()), Snapshot(expected / "7319"));
  EXPECT_EQ(Snapshot(store.PreviousFolder()), Snapshot(expected / "7300"));
  EXPECT_EQ(BinEntries(), (std::vector<std::string>{"cpu", "cpu.previous"}));
}

TEST_F(EngineStore, LeftoversOfACrashAreCleanedAtTheNextInstallation) {
  TEngineStore store(Bin(), TLlamaBackend::lbVulkan);
  // Simulates leftovers of a crash: a partly filled staging folder with a nested folder, and a
  // stray .vulkan.previous.old folder.
  MakeBuild(store.CurrentFolder(), "7300");
  const auto current = Snapshot(store.CurrentFolder());
  WriteFile(store.StagingFolder() + "/half-unpacked.so", "partial");
  fs::create_directories(store.StagingFolder() + "/llama-b7319/sub");
  WriteFile(Bin() + "/.vulkan.previous.old/old.so", "old");

  // The same call clears the stale staging content and removes the .old folder, while the current
  // build stays untouched.
  EXPECT_EQ(store.PrepareStaging(), store.StagingFolder());
  EXPECT_TRUE(Snapshot(store.StagingFolder()).empty());
  EXPECT_EQ(Snapshot(store.CurrentFolder()), current);
  EXPECT_EQ(BinEntries(), (std::vector<std::string>{".vulkan.new", "vulkan"}));
  // DiscardStaging removes the staging folder itself, not just its content.
  store.DiscardStaging();
  EXPECT_EQ(BinEntries(), (std::vector<std::string>{"vulkan"}));
}

TEST_F(EngineStore, ABuildLeftByAnInterruptedSwapIsPutBackNotLost) {
  TEngineStore store(Bin(), TLlamaBackend::lbVulkan);
  // The crash came between the first two moves of a swap: the current build waits
  // under the swap name, the previous one is still the previous one.
  MakeBuild(Bin() + "/.vulkan.swap", "7319");
  MakeBuild(store.PreviousFolder(), "7300");
  const auto swapped = Snapshot(Bin() + "/.vulkan.swap");
  // With no current folder present, the build under the swap name is moved back to current, and
  // the previous build is left as it was.
  store.RemoveLeftovers();
  EXPECT_EQ(Snapshot(store.CurrentFolder()), swapped);
  EXPECT_EQ(BinEntries(), (std::vector<std::string>{"vulkan", "vulkan.previous"}));
}

TEST_F(EngineStore, PromotingWithoutAStagedBuildChangesNothing) {
  TEngineStore store(Bin(), TLlamaBackend::lbVulkan);
  MakeBuild(store.CurrentFolder(), "7300");
  const auto current = Snapshot(store.CurrentFolder());
  // The error names the missing staging path, and current is not moved aside before that check.
  EXPECT_EQ(ErrorOf([&] { store.PromoteStaging(); }),
            "La cartella di installazione " + store.StagingFolder() + " non esiste.");
  EXPECT_EQ(Snapshot(store.CurrentFolder()), current);
}

// A rename hook that fails the `failAt`-th rename (counting from 1) with EACCES.
TEngineStore::TRenameProc FailingRename(int failAt) {
  // The counter sits behind a shared_ptr so the lambda needs no mutable state and every copy of
  // the hook shares one count.
  auto count = std::make_shared<int>(0);
  return [count, failAt](const fs::path& from, const fs::path& to, std::error_code& ec) {
    // The chosen rename reports EACCES without moving anything; all other renames run for real, so
    // earlier steps really happened and must be undone.
    if (++*count == failAt) {
      ec = std::make_error_code(std::errc::permission_denied);
      return;
    }
    fs::rename(from, to, ec);
  };
}

TEST_F(EngineStore, AFailedPromotionStepLeavesBothBuildsAsTheyWere) {
  struct TCase {
    int FailAt;
    const char* Step;
  };
  // A promotion makes four renames, each with its own message; failing each one in turn checks the
  // rollback from every intermediate state.
  const TCase cases[] = {
      {1, "Impossibile preparare la sostituzione del motore"},
      {2, "Impossibile mettere da parte la versione precedente"},
      {3, "Impossibile conservare il motore attuale come versione precedente"},
      {4, "Impossibile mettere al suo posto il nuovo motore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.FailAt);
    TTempDir root;
    TEngineStore store(root / "bin", TLlamaBackend::lbVulkan);
    MakeBuild(store.PreviousFolder(), "7300");
    MakeBuild(store.CurrentFolder(), "7319");
    const auto current = Snapshot(store.CurrentFolder());
    const auto previous = Snapshot(store.PreviousFolder());
    Stage(store, "7321");
    store.Rename = FailingRename(c.FailAt);

    const std::string error = ErrorOf([&] { store.PromoteStaging(); });
    // rfind(step, 0) == 0 checks that the message starts with the step text; the system error text
    // must follow it.
    EXPECT_EQ(error.rfind(c.Step, 0), 0u) << error;
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(Snapshot(store.CurrentFolder()), current);
    EXPECT_EQ(Snapshot(store.PreviousFolder()), previous);
    // A failed promotion also removes the staged build, leaving only the two original names.
    EXPECT_FALSE(fs::exists(store.StagingFolder()));
    EXPECT_EQ(::BinEntries(root / "bin"), (std::vector<std::string>{"vulkan", "vulkan.previous"}));
  }
}

TEST_F(EngineStore, AFailedRestoreStepLeavesBothBuildsAsTheyWere) {
  // A restore makes three renames; each failure message must start with its own step.
  const char* steps[] = {"Impossibile mettere da parte il motore attuale",
                         "Impossibile rimettere al suo posto la versione precedente",
                         "Impossibile conservare il motore sostituito come versione precedente"};
  for (int failAt = 1; failAt <= 3; ++failAt) {
    SCOPED_TRACE(failAt);
    TTempDir root;
    TEngineStore store(root / "bin", TLlamaBackend::lbCuda);
    MakeBuild(store.PreviousFolder(), "7300");
    MakeBuild(store.CurrentFolder(), "7319");
    const auto current = Snapshot(store.CurrentFolder());
    const auto previous = Snapshot(store.PreviousFolder());
    store.Rename = FailingRename(failAt);

    const std::string error = ErrorOf([&] { store.RestorePrevious(); });
    EXPECT_EQ(error.rfind(steps[failAt - 1], 0), 0u) << error;
    EXPECT_EQ(Snapshot(store.CurrentFolder()), current);
    EXPECT_EQ(Snapshot(store.PreviousFolder()), previous);
    // The temporary swap name must not survive the rollback.
    EXPECT_FALSE(fs::exists(root / "bin/.cuda.swap"));
  }
}

// The engine root made read-only, for a user the permissions bind (root is not bound:
// the attempt runs in a child that gives up root first).
TEST_F(EngineStore, AReadOnlyEngineRootFailsThePromotionAndKeepsTheCurrentBuild) {
  TEngineStore store(Bin(), TLlamaBackend::lbVulkan);
  MakeBuild(store.CurrentFolder(), "7300");
  const auto current = Snapshot(store.CurrentFolder());
  // The build is staged before bin is made read-only, since filling staging needs write access.
  Stage(store, "7319");
  ::chmod(FRoot.Path().c_str(), 0755);
  ::chmod(Bin().c_str(), 0555);

  const std::string error =
      RunAsOrdinaryUser([&store] { return ErrorOf([&store] { store.PromoteStaging(); }); });
  ::chmod(Bin().c_str(), 0755);
  // The very first rename already fails, so the error comes from step one.
  EXPECT_EQ(error.rfind("Impossibile preparare la sostituzione del motore", 0), 0u) << error;
  EXPECT_EQ(Snapshot(store.CurrentFolder()), current);
  // Nothing was moved to previous.
  EXPECT_FALSE(store.HasPrevious());
}

// ---- Killed in the middle of a swap ----

// Runs `work` on the store of `bin` in a child process, which is killed (SIGKILL) right
// after its `killAfter`-th rename. True when it was, false when the work ended before.
bool KilledAfterRename(const std::string& bin, TLlamaBackend backend, int killAfter,
                       const std::function<void(TEngineStore&)>& work) {
  // The pipe tells the parent that the kill point was reached while the child is blocked, so
  // SIGKILL lands with exactly k renames done and none after.
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    try {
      // The store is built in the child, so the parent's store object never runs the killed work.
      TEngineStore store(bin, backend);
      int renames = 0;
      store.Rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        fs::rename(from, to, ec);
        // The rename is performed before counting, so the kill falls after the k-th rename
        // completes, not before it.
        if (++renames != killAfter) return;
        const char reached = 'k';
        // If the report cannot be written, exit code 3 leaves the parent with no byte and a
        // nonzero status, which it turns into an error.
        if (::write(fds[1], &reached, 1) != 1) ::_exit(3);
        // Blocks until the parent's SIGKILL; pause returns only when a signal is handled, so it
        // loops.
        for (;;) ::pause();
      };
      // An exception ends the child with code 2 instead of unwinding into the forked copy of the
      // test runner; _exit skips atexit handlers and stdio flushes inherited from the parent.
      work(store);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char reached = 0;
  // The parent closed its write end, so if the child exits before the kill point, read sees end of
  // file and returns 0 instead of blocking.
  const bool killed = ::read(fds[0], &reached, 1) == 1;
  ::close(fds[0]);
  if (killed) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Ending without the kill point is normal only with exit code 0; anything else means the work
  // threw or the pipe write failed.
  if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    throw std::runtime_error("the work failed in the child");
  return killed;
}

using TTree = std::map<std::string, std::string>;

// The builds found under the store's names and its temporary ones, each once.
std::vector<TTree> BuildsIn(const std::string& bin) {
  // Every entry is snapshotted, temporary names included, and then sorted, so comparing with the
  // expected list catches a build that was lost or duplicated.
  std::vector<TTree> builds;
  for (const auto& entry : fs::directory_iterator(bin)) builds.push_back(Snapshot(entry.path()));
  std::sort(builds.begin(), builds.end());
  return builds;
}

// Whether a current build, a previous one and a staged one are there to begin with.
struct TShape {
  // Only these two vary; every case also stages a build.
  bool Current;
  bool Previous;
};

// A promotion killed after each of its renames in turn, and the recovery of each such
// state killed after each of its own renames: nothing is lost, the build in use (or the
// new one) always has a name of the store, and the next installation keeps the build
// that was in use at the kill as the previous one.
TEST(EngineStoreKill, APromotionCutShortIsUndoneByTheNextInstallation) {
  // p, c, s and n are the previous, current, staged and next builds.
  TTempDir expected;
  for (const char* build : {"7300", "7319", "7321", "7400"}) MakeBuild(expected / build, build);
  const TTree p = Snapshot(expected / "7300");
  const TTree c = Snapshot(expected / "7319");
  const TTree s = Snapshot(expected / "7321");
  const TTree n = Snapshot(expected / "7400");
  for (const TShape shape :
       {TShape{true, true}, TShape{true, false}, TShape{false, true}, TShape{false, false}}) {
    bool promotionEnded = false;
    // k = 0 runs no promotion at all, so the recovery starts from a merely staged state; the loop
    // ends once a child finishes before its k-th rename, meaning k went past the promotion's
    // rename count.
    for (int k = 0; !promotionEnded; ++k) {
      // j = 0 runs no killed recovery; j grows until the recovery finishes before its j-th rename.
      for (int j = 0;; ++j) {
        SCOPED_TRACE(::testing::Message()
                     << "current " << shape.Current << ", previous " << shape.Previous
                     << ", killed after rename " << k << ", recovery killed after rename " << j);
        TTempDir root;
        const std::string bin = root / "bin";
        TEngineStore store(bin, TLlamaBackend::lbVulkan);
        // The builds that must exist somewhere under bin at the kill: the staged one always, plus
        // whichever of previous and current were made.
        std::vector<TTree> all = {s};
        if (shape.Previous) {
          MakeBuild(store.PreviousFolder(), "7300");
          all.push_back(p);
        }
        if (shape.Current) {
          MakeBuild(store.CurrentFolder(), "7319");
          all.push_back(c);
        }
        std::sort(all.begin(), all.end());
        // Staging is filled in the parent before the fork, as an installation would do it before
        // promoting.
        MakeBuild(store.PrepareStaging(), "7321");

        if (k > 0 && !KilledAfterRename(bin, TLlamaBackend::lbVulkan, k,
                                        [](TEngineStore& killed) { killed.PromoteStaging(); })) {
          promotionEnded = true;
          break;
        }
        // The kill came after the rename that put the staged build in place.
        const bool promoted = Snapshot(store.CurrentFolder()) == s;
        if (!promoted) {
          // Mid-promotion, each build exists exactly once, and the build that was current still
          // sits under the current or the previous name.
          EXPECT_EQ(BuildsIn(bin), all);
          if (shape.Current) {
            EXPECT_TRUE(Snapshot(store.CurrentFolder()) == c ||
                        Snapshot(store.PreviousFolder()) == c);
          }
        }
        // The recovery is itself killed after its j-th rename; the parent's recovery below must
        // then finish what it left.
        if (j > 0 && !KilledAfterRename(bin, TLlamaBackend::lbVulkan, j,
                                        [](TEngineStore& killed) { killed.RemoveLeftovers(); }))
          break;

        // Recovered: as before the promotion began, or as after it when it was done.
        store.RemoveLeftovers();
        // Expected current after recovery: s if the promotion was done, otherwise c if one
        // existed; an unpromoted staged build is discarded.
        const std::optional<TTree> current = promoted        ? std::optional(s)
                                             : shape.Current ? std::optional(c)
                                                             : std::nullopt;
        // Expected previous: c if a promotion displaced it, otherwise p if it existed. For
        // example, current and previous present and promoted gives current s and previous c, and p
        // is gone.
        const std::optional<TTree> previous = promoted && shape.Current ? std::optional(c)
                                              : shape.Previous          ? std::optional(p)
                                                                        : std::nullopt;
        // An absent build is expected to snapshot as an empty tree.
        EXPECT_EQ(Snapshot(store.CurrentFolder()), current.value_or(TTree{}));
        EXPECT_EQ(Snapshot(store.PreviousFolder()), previous.value_or(TTree{}));
        std::vector<std::string> recovered;
        if (current) recovered.push_back("vulkan");
        if (previous) recovered.push_back("vulkan.previous");
        EXPECT_EQ(BinEntries(bin), recovered);

        // The next installation.
        TEngineStore next(bin, TLlamaBackend::lbVulkan);
        // A separate store object, as a later run of the program would create.
        Stage(next, "7400");
        next.PromoteStaging();
        EXPECT_EQ(Snapshot(next.CurrentFolder()), n);
        // The build in use at the kill becomes previous. For example, with only a previous build
        // and no promotion done, p stays previous when n is promoted.
        const std::optional<TTree> inUse = promoted         ? std::optional(s)
                                           : shape.Current  ? std::optional(c)
                                           : shape.Previous ? std::optional(p)
                                                            : std::nullopt;
        EXPECT_EQ(Snapshot(next.PreviousFolder()), inUse.value_or(TTree{}));
        const std::vector<std::string> names =
            inUse ? std::vector<std::string>{"vulkan", "vulkan.previous"}
                  : std::vector<std::string>{"vulkan"};
        EXPECT_EQ(BinEntries(bin), names);
      }
    }
  }
}

// A restore killed after each of its renames in turn (and its recovery too): both builds
// stay, the restore can be asked again and then swaps them exactly once from where they
// were before it began.
TEST(EngineStoreKill, ARestoreCutShortCanBeAskedAgain) {
  // p and c are the previous and current builds the restore swaps.
  TTempDir expected;
  for (const char* build : {"7300", "7319"}) MakeBuild(expected / build, build);
  const TTree p = Snapshot(expected / "7300");
  const TTree c = Snapshot(expected / "7319");
  bool restoreEnded = false;
  // k starts at 1, since zero renames would mean no restore happened.
  for (int k = 1; !restoreEnded; ++k) {
    for (int j = 0;; ++j) {
      SCOPED_TRACE(::testing::Message()
                   << "killed after rename " << k << ", recovery killed after rename " << j);
      TTempDir root;
      const std::string bin = root / "bin";
      TEngineStore store(bin, TLlamaBackend::lbCuda);
      MakeBuild(store.PreviousFolder(), "7300");
      MakeBuild(store.CurrentFolder(), "7319");
      if (!KilledAfterRename(bin, TLlamaBackend::lbCuda, k,
                             [](TEngineStore& killed) { killed.RestorePrevious(); })) {
        restoreEnded = true;
        break;
      }
      // The restore counts as done only when both names hold the swapped builds.
      const bool restored =
          Snapshot(store.CurrentFolder()) == p && Snapshot(store.PreviousFolder()) == c;
      // Both builds exist exactly once; min and max give the sorted order that BuildsIn produces.
      EXPECT_EQ(BuildsIn(bin), (std::vector<TTree>{std::min(p, c), std::max(p, c)}));
      // HasPrevious is true at every kill point, so the restore can be asked for again.
      EXPECT_TRUE(store.HasPrevious());
      if (j > 0) {
        if (!KilledAfterRename(bin, TLlamaBackend::lbCuda, j,
                               [](TEngineStore& killed) { killed.RemoveLeftovers(); }))
          break;
        // A recovery cut short is finished by the next one: as before the restore began,
        // or as after it when it was done.
        store.RemoveLeftovers();
        // The recovery completes or undoes the restore according to how far it had got.
        EXPECT_EQ(Snapshot(store.CurrentFolder()), restored ? p : c);
        EXPECT_EQ(Snapshot(store.PreviousFolder()), restored ? c : p);
        EXPECT_EQ(BinEntries(bin), (std::vector<std::string>{"cuda", "cuda.previous"}));
      }

      // "Ripristina precedente" pressed again (without a recovery before, its own).
      store.RestorePrevious();
      // Whatever state came before, the new restore swaps exactly once from it.
      EXPECT_EQ(Snapshot(store.CurrentFolder()), restored ? c : p);
      EXPECT_EQ(Snapshot(store.PreviousFolder()), restored ? p : c);
      EXPECT_EQ(BinEntries(bin), (std::vector<std::string>{"cuda", "cuda.previous"}));
    }
  }
}

TEST(LiftSingleTopFolder, AnArchivesTopFolderGivesWayToItsContent) {
  TTempDir root;
  const std::string staging = root / ".vulkan.new";
  MakeBuild(staging + "/llama-b7319", "7319");
  // A file inside the top folder has the folder's own name, so the lift must not collide with it
  // while moving content up.
  WriteFile(staging + "/llama-b7319/llama-b7319", "an entry named like its folder");
  fs::create_directories(staging + "/llama-b7319/empty");
  TTempDir expected;
  MakeBuild(expected / "x", "7319");
  WriteFile(expected / "x/llama-b7319", "an entry named like its folder");
  fs::create_directories(expected / "x/empty");

  // The staging path is given with a trailing slash.
  EXPECT_TRUE(LiftSingleTopFolder(staging + "/"));
  EXPECT_EQ(Snapshot(staging), Snapshot(expected / "x"));
  // Neither spelling of a temporary lift name, with or without a leading extra dot, is left
  // behind.
  EXPECT_FALSE(fs::exists(root / "..vulkan.new.lift"));
  EXPECT_FALSE(fs::exists(root / ".vulkan.new.lift"));
}

TEST(LiftSingleTopFolder, AReleaseArchiveUnpackedInOnePassEndsUpInstalledFlat) {
  TTempDir root;
  const std::string archive = root / "llama-b7319-bin-ubuntu-vulkan-x64.tar.gz";
  WriteArchive(
      archive, TArchiveFormat::TarGz,
      {TArchiveItem::Folder("llama-b7319/"),
       TArchiveItem::File("llama-b7319/llama-server", "#!/bin/sh\n", 0755),
       TArchiveItem::File("llama-b7319/libggml-vulkan.so.0.0.7319", "vk"),
       TArchiveItem::Symlink("llama-b7319/libggml-vulkan.so", "libggml-vulkan.so.0.0.7319"),
       TArchiveItem::File("llama-b7319/LICENSE", "MIT")});
  TEngineStore store(root / "bin", TLlamaBackend::lbVulkan);
  MakeBuild(store.CurrentFolder(), "7300");
  const std::string staging = store.PrepareStaging();
  // Extraction puts everything under llama-b7319/; the lift moves it up so the promotion installs
  // it flat.
  ExtractZip(archive, staging);
  ASSERT_TRUE(LiftSingleTopFolder(staging));
  store.PromoteStaging();

  EXPECT_EQ(
      Snapshot(store.CurrentFolder()),
      (std::map<std::string, std::string>{{"llama-server", "#!/bin/sh\n"},
                                          {"libggml-vulkan.so.0.0.7319", "vk"},
                                          {"libggml-vulkan.so", "link:libggml-vulkan.so.0.0.7319"},
                                          {"LICENSE", "MIT"}}));
  // The executable bit set in the archive survives extraction, lift and promotion.
  EXPECT_EQ(
      fs::status(store.CurrentFolder() + "/llama-server").permissions() & fs::perms::owner_exec,
      fs::perms::owner_exec);
  // The build replaced by the promotion is kept as previous.
  EXPECT_NE(Snapshot(store.PreviousFolder()).count("libggml.so.0.0.7300"), 0u);
}

TEST(LiftSingleTopFolder, AnythingElseStaysAsItIs) {
  struct TCase {
    const char* Name;
    // Captureless lambdas convert to this function pointer.
    void (*Make)(const std::string& folder);
  };
  const TCase cases[] = {
      {"flat archive", [](const std::string& f) { MakeBuild(f, "7319"); }},
      {"a single file", [](const std::string& f) { WriteFile(f + "/llama-server", "x"); }},
      {"a single link to a folder",
       [](const std::string& f) {
         fs::create_directories(f + "/../elsewhere");
         fs::create_symlink("../elsewhere", f + "/top");
       }},
      {"empty", [](const std::string& f) { fs::create_directories(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir root;
    const std::string folder = root / "staging";
    fs::create_directories(folder);
    c.Make(folder);
    const auto before = Snapshot(folder);
    // It returns false, and the snapshot shows the folder unchanged.
    EXPECT_FALSE(LiftSingleTopFolder(folder));
    EXPECT_EQ(Snapshot(folder), before);
  }
  TTempDir root;
  // A missing folder raises an error instead of returning false.
  EXPECT_NE(ErrorOf([&] { LiftSingleTopFolder(root / "missing"); }), "(no error)");
}

}  // namespace
