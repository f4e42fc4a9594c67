// Many start/stop cycles of the server controller against the fake llama-server, in the
// ways a run can end: stopped while idle, while flooding output, while writing a line
// without end, ignoring SIGTERM, or ended by itself first. Afterwards this process holds
// exactly the descriptors, threads and children it held before.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "server/uLlamaProcess.h"
#include "support/PlanSupport.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const char* const kFakeVariables[] = {"FAKE_LLAMA_QUIET",         "FAKE_LLAMA_STDOUT",
                                      "FAKE_LLAMA_NO_HTTP",       "FAKE_LLAMA_FLOOD_LINES",
                                      "FAKE_LLAMA_ENDLESS",       "FAKE_LLAMA_IGNORE_SIGTERM",
                                      "FAKE_LLAMA_EXIT_AFTER_MS", "FAKE_LLAMA_EXIT_CODE"};

void ClearFakeVariables() {
  for (const char* name : kFakeVariables) ::unsetenv(name);
}

// Processes whose parent is this one, zombies included (from /proc/<pid>/stat).
int ChildProcessCount() {
  const std::string self = std::to_string(::getpid());
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++count;
  }
  return count;
}

// How one cycle's run goes before Stop.
enum class ERunEnd { Idle, Flooding, EndlessLine, IgnoresSigterm, EndsByItself, FailsByItself };

struct TCycleKind {
  ERunEnd End;
  std::vector<std::pair<const char*, const char*>> Variables;
};

const std::vector<TCycleKind> kKinds = {
    {ERunEnd::Idle, {}},
    {ERunEnd::Flooding, {{"FAKE_LLAMA_FLOOD_LINES", "1000000"}}},
    {ERunEnd::EndlessLine, {{"FAKE_LLAMA_ENDLESS", "1"}}},
    {ERunEnd::IgnoresSigterm, {{"FAKE_LLAMA_IGNORE_SIGTERM", "1"}}},
    {ERunEnd::EndsByItself, {{"FAKE_LLAMA_EXIT_AFTER_MS", "0"}}},
    {ERunEnd::FailsByItself, {{"FAKE_LLAMA_EXIT_AFTER_MS", "0"}, {"FAKE_LLAMA_EXIT_CODE", "3"}}},
};

class LlamaProcessSoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearFakeVariables();
    fs::create_symlink(TOVIMERE_FAKE_LLAMA_SERVER, FExe);
    WriteFile(FModel, "GGUF");
    FConfig.Host = "127.0.0.1";
    FConfig.Port = 8080;
    // Output only: no HTTP server, so no port is taken by two runs at once.
    ::setenv("FAKE_LLAMA_NO_HTTP", "1", 1);
    ::setenv("FAKE_LLAMA_QUIET", "1", 1);
  }
  void TearDown() override { ClearFakeVariables(); }

  // One run of the kind `cycle % kinds`: started, seen to print its first line (and to
  // end, when it ends by itself), then stopped.
  void Cycle(int cycle) {
    const TCycleKind& kind = kKinds[static_cast<std::size_t>(cycle) % kKinds.size()];
    for (const char* name : kFakeVariables)
      if (std::string(name) != "FAKE_LLAMA_NO_HTTP" && std::string(name) != "FAKE_LLAMA_QUIET")
        ::unsetenv(name);
    for (const auto& [name, value] : kind.Variables) ::setenv(name, value, 1);
    const std::string mark = "giro " + std::to_string(cycle);
    ::setenv("FAKE_LLAMA_STDOUT", mark.c_str(), 1);

    std::vector<std::string> lines;
    std::vector<bool> states;
    TLlamaProcess process;
    process.SetOnLog([&](TLlamaProcess&, const std::string& line) { lines.push_back(line); });
    process.SetOnStateChange([&](TLlamaProcess&, bool running) { states.push_back(running); });
    ASSERT_TRUE(process.Start(Plan(FExe, FModel, FConfig))) << process.StartError();
    ASSERT_TRUE(PumpUiUntil([&] {
      return std::find(lines.begin(), lines.end(), mark) != lines.end();
    })) << mark;
    const bool endsByItself =
        kind.End == ERunEnd::EndsByItself || kind.End == ERunEnd::FailsByItself;
    if (endsByItself) {
      ASSERT_TRUE(PumpUiUntil([&] { return !process.IsRunning(); })) << mark;
      ASSERT_TRUE(process.LastExit().has_value());
      EXPECT_EQ(process.LastExit()->Code, kind.End == ERunEnd::FailsByItself ? 3 : 0) << mark;
    }
    process.Stop();
    EXPECT_EQ(states, (std::vector<bool>{true, false})) << mark;
    EXPECT_EQ(lines.back(), "Server fermato.") << mark;
  }

  TTempDir FDir;
  std::string FExe = FDir / "llama-server";
  std::string FModel = FDir / "models/m.gguf";
  TAppConfig FConfig{FDir.Path()};
};

TEST_F(LlamaProcessSoakTest, TwoHundredCyclesLeaveNoDescriptorThreadOrChild) {
  // Anything built on first use (the UI queue, the locale) is in place before counting.
  for (std::size_t i = 0; i < kKinds.size(); ++i) Cycle(static_cast<int>(i));
  const int descriptors = OpenDescriptorCount();
  const int threads = ThreadCount();
  const int children = ChildProcessCount();

  for (int cycle = 0; cycle < 200; ++cycle) {
    Cycle(cycle);
    if (HasFatalFailure()) return;
  }

  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(ChildProcessCount(), children);
  int status = 0;
  EXPECT_LE(::waitpid(-1, &status, WNOHANG), 0) << "a child was left unreaped";
}

}  // namespace
