// The settings file under a killed process: a child saving the settings over and over
// is killed (SIGKILL) at varying points, a hundred times. Each time config.ini loads
// without a problem and holds exactly one of the states that were saved, and no more
// than the one temporary file of a save is left beside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Saved state number `k`: every field differs from its default, and from state to state,
// so a file holding a mix, or missing keys, matches no state.
void SetState(TAppConfig& config, int k) {
  config.ModelsFolder = config.AppDir() + "modelli-" + std::to_string(k);
  config.Backend = static_cast<TLlamaBackend>(k % 3);
  config.ContextSize = 100000 + k;
  config.Threads = 100 + k % 50;
  config.GpuLayers = 7 + k % 30;
  config.BatchSize = 1000 + k;
  config.Temperature = 1.25 + (k % 40) / 8.0;
  config.TopK = 60 + k % 20;
  config.TopP = (k % 16) / 16.0;
  config.Host = "10.0.0." + std::to_string(1 + k % 200);
  config.Port = 20000 + k % 40000;
  // Lengths differ, so a cut shows as a different file size.
  config.LastModelPath = "/modelli/m-" + std::to_string(k) + std::string(k % 700, 'x') + ".gguf";
}

// The state the file holds, or -1 when it matches none.
int StateOf(const TAppConfig& loaded) {
  const int k = loaded.ContextSize - 100000;
  if (k < 0) return -1;
  TAppConfig expected(loaded.AppDir());
  SetState(expected, k);
  const bool same = loaded.ModelsFolder == expected.ModelsFolder &&
                    loaded.Backend == expected.Backend && loaded.Threads == expected.Threads &&
                    loaded.GpuLayers == expected.GpuLayers &&
                    loaded.BatchSize == expected.BatchSize &&
                    loaded.Temperature == expected.Temperature && loaded.TopK == expected.TopK &&
                    loaded.TopP == expected.TopP && loaded.Host == expected.Host &&
                    loaded.Port == expected.Port && loaded.LastModelPath == expected.LastModelPath;
  return same ? k : -1;
}

// Saves states first, first + 1, ... for ever, writing one byte to `ready` before each.
[[noreturn]] void SaveForEver(const std::string& folder, int first, int ready) {
  TAppConfig config(folder);
  for (int k = first;; ++k) {
    const char tick = 's';
    if (::write(ready, &tick, 1) != 1) ::_exit(3);
    SetState(config, k);
    try {
      config.Save();
    } catch (...) {
      ::_exit(4);
    }
  }
}

TEST(AppConfigFaultTest, KilledDuringSavesLeavesACompleteFileEveryTime) {
  TTempDir dir;
  {
    TAppConfig config(dir.Path());
    SetState(config, 0);
    config.Save();
  }
  int newest = 0;  // the highest state a child may have saved so far
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int first = (round + 1) * 1000;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      SaveForEver(dir.Path(), first, fds[1]);
    }
    ::close(fds[1]);
    // The kill falls once 1 to 7 saves have begun, wherever the child then is.
    const int ticks = 1 + round % 7;
    char buffer[8];
    int got = 0;
    while (got < ticks) {
      const ssize_t n = ::read(fds[0], buffer, static_cast<std::size_t>(ticks - got));
      ASSERT_GT(n, 0) << "the saving child ended by itself";
      got += static_cast<int>(n);
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Loading a missing file would write the defaults: it must be there.
    ASSERT_TRUE(fs::is_regular_file(dir / "config.ini"));
    TAppConfig loaded(dir.Path());
    EXPECT_EQ(loaded.Load(), std::vector<std::string>{});
    const int state = StateOf(loaded);
    // The state before this child's saves, or one of its own.
    EXPECT_TRUE(state == newest || state >= first)
        << "state " << state << ", newest before " << newest;
    newest = state;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
      const std::string name = entry.path().filename();
      EXPECT_TRUE(name == "config.ini" || name == "config.ini.tmp") << name;
    }
    if (HasFailure()) return;
  }
}

}  // namespace
