#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

std::string ReadAll(TOutputPipe& output) {
  std::string out;
  char buf[256];
  for (TOutputPipe::TRead got;
       (got = output.Read(buf, sizeof buf)).Status == TOutputPipe::TStatus::Data;)
    out.append(buf, got.Count);
  return out;
}

bool IsOurChild(int64_t id) {
  const std::string status = "/proc/" + std::to_string(id) + "/status";
  return std::filesystem::exists(status) &&
         ReadFile(status).find("PPid:\t" + std::to_string(getpid())) != std::string::npos;
}

TEST(Process, ArgumentsReachTheChildUnchangedAndBothStreamsArrive) {
  TTempDir dir;
  auto child = TChildProcess::Spawn(
      {{"/bin/sh", "-c", "pwd; echo \"$1\"; echo err >&2; read x || echo no-stdin", "sh",
        "a b; $(x) \"q\""},
       dir.Path()});
  ASSERT_TRUE(child) << child.ErrorCode;
  std::string out = ReadAll(child->Output());
  std::string expectedDir = dir.Path().substr(0, dir.Path().size() - 1);
  EXPECT_EQ(out, expectedDir + "\na b; $(x) \"q\"\nerr\nno-stdin\n");
  EXPECT_TRUE(child->WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(child->IsAlive());
  EXPECT_EQ(child->ExitCode(), 0);
}

TEST(Process, ExitCodesAsAShellReportsThem) {
  auto exits = TChildProcess::Spawn({{"/bin/sh", "-c", "exit 3"}, ""});
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->ExitCode(), std::nullopt);  // not reaped yet
  ASSERT_TRUE(exits->WaitFor(10s));
  EXPECT_EQ(exits->ExitCode(), 3);

  auto killed = TChildProcess::Spawn({{"sleep", "1000"}, ""});
  ASSERT_TRUE(killed);
  killed->Kill();
  ASSERT_TRUE(killed->WaitFor(10s));
  EXPECT_EQ(killed->ExitCode(), 128 + 9);
}

TEST(Process, FailedStartsReportTheirErrno) {
  TTempDir dir;
  WriteFile(dir / "not-executable", "#!/bin/sh\n");
  struct TCase {
    TSpawnRequest Request;
    int ErrorCode;
  };
  const TCase cases[] = {{{{dir / "not-executable"}, ""}, EACCES},
                         {{{dir / "missing"}, ""}, ENOENT},
                         {{{"/bin/true"}, dir / "no-such-folder"}, ENOENT},
                         {{{}, ""}, EINVAL}};
  for (const TCase& c : cases) {
    TSpawnResult result = TChildProcess::Spawn(c.Request);
    EXPECT_FALSE(result);
    EXPECT_EQ(result.ErrorCode, c.ErrorCode);
    EXPECT_EQ(result.Stage, TSpawnStage::Start);
  }
}

TEST(Process, DescriptorsWithoutCloseOnExecDoNotReachTheChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // as a library's socket would be
  ASSERT_GE(leaky, 3);
  const std::string fd = std::to_string(leaky);
  auto child = TChildProcess::Spawn(
      {{"/bin/sh", "-c",
        "if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi"},
       ""});
  ::close(leaky);
  ASSERT_TRUE(child) << child.ErrorCode;
  EXPECT_EQ(ReadAll(child->Output()), "closed\n");
}

TEST(Process, DestroyingKillsAndReaps) {
  int64_t id;
  {
    auto child = TChildProcess::Spawn({{"sleep", "1000"}, ""});
    ASSERT_TRUE(child);
    id = child->Id();
    EXPECT_TRUE(child->IsAlive());
  }
  // Reaped: the id no longer names a child of ours.
  EXPECT_FALSE(IsOurChild(id));
}

// Whether thread `tid` of this process is waiting in poll(), where a read waits: the
// kernel names the system call a blocked thread is in (a running one reads "running").
bool WaitsInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// A read blocked on a quiet child returns when woken from another thread; afterwards
// reads take what is there without waiting, and the output's end still shows. The wake
// waits until the read is blocked: one that starts after the wake is a later read, which
// takes what is there and returns (TimedOut).
TEST(Process, WakeEndsABlockedReadAndLaterReadsDoNotWait) {
  TTempDir dir;
  const std::string go = dir / "go";
  auto child = TChildProcess::Spawn(
      {{"/bin/sh", "-c", "echo first; while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo last"},
       ""});
  ASSERT_TRUE(child);
  TOutputPipe& output = child->Output();
  char buf[64];
  TOutputPipe::TRead got = output.Read(buf, sizeof buf);
  ASSERT_EQ(got.Status, TOutputPipe::TStatus::Data);
  EXPECT_EQ(std::string(buf, got.Count), "first\n");

  const auto reader = static_cast<pid_t>(::syscall(SYS_gettid));
  bool readWasBlocked = false;
  std::thread waker([&output, &readWasBlocked, reader] {
    readWasBlocked = WaitUntil([reader] { return WaitsInPoll(reader); });
    output.Wake();
  });
  EXPECT_EQ(output.Read(buf, sizeof buf).Status, TOutputPipe::TStatus::Woken);
  waker.join();
  EXPECT_TRUE(readWasBlocked);
  EXPECT_EQ(output.Read(buf, sizeof buf).Status, TOutputPipe::TStatus::TimedOut);

  WriteFile(go, "");
  std::string rest;
  ASSERT_TRUE(WaitUntil([&] {
    got = output.Read(buf, sizeof buf);
    if (got.Status == TOutputPipe::TStatus::Data) rest.append(buf, got.Count);
    return got.Status == TOutputPipe::TStatus::Ended;
  }));
  EXPECT_EQ(rest, "last\n");
  child->CloseOutput();
  EXPECT_EQ(output.Read(buf, sizeof buf).Status, TOutputPipe::TStatus::Ended);
}

TEST(Process, ReadWithALimitTimesOutOnAQuietChild) {
  auto child = TChildProcess::Spawn({{"sleep", "1000"}, ""});
  ASSERT_TRUE(child);
  char buf[16];
  EXPECT_EQ(child->Output().Read(buf, sizeof buf, 10ms).Status, TOutputPipe::TStatus::TimedOut);
}

// The child and a grandchild that holds the output open both end.
TEST(Process, KillTreeEndsTheChildAndWhatItStarted) {
  auto child = TChildProcess::Spawn({{"/bin/sh", "-c", "sleep 1000 & echo $!; wait"}, ""});
  ASSERT_TRUE(child);
  std::string line;
  char c;
  for (TOutputPipe::TRead got;
       line.find('\n') == std::string::npos &&
       (got = child->Output().Read(&c, 1)).Status == TOutputPipe::TStatus::Data;)
    line += c;
  const int64_t grandChild = std::stoll(line);
  child->KillTree();
  ASSERT_TRUE(child->WaitFor(10s));
  // The grandchild held the pipe's write end too: the output ends once it is killed.
  char buf[16];
  EXPECT_EQ(child->Output().Read(buf, sizeof buf, 10s).Status, TOutputPipe::TStatus::Ended);
  // It may still be on its way out, then a zombie until its new parent reaps it.
  std::string stat;
  EXPECT_TRUE(WaitUntil([&] {
    stat = ReadFile("/proc/" + std::to_string(grandChild) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << stat;
}

TEST(Paths, JoinRootedAndNames) {
  EXPECT_EQ(PathJoin("/a/", "b"), "/a/b");
  EXPECT_EQ(PathJoin("/a", "b"), "/a/b");
  EXPECT_EQ(PathJoin("", "b"), "b");
  for (const char* rooted : {"/x", "\\x", "\\\\srv\\share", "D:models", "C:\\m"})
    EXPECT_TRUE(IsPathRooted(rooted));
  for (const char* relative : {"", "models", "../shared", "./m"})
    EXPECT_FALSE(IsPathRooted(relative));
  EXPECT_TRUE(HasInvalidPathChars(std::string("a\tb")));
  EXPECT_FALSE(HasInvalidPathChars("a \"b\" <c>|*?"));
  EXPECT_EQ(ExtractFilePath("/srv/llama-server"), "/srv/");
  EXPECT_EQ(ExtractFileName("/srv/llama-server"), "llama-server");
  EXPECT_EQ(NormalizePath("/p/prog/../shared"), "/p/shared");
  EXPECT_EQ(AppDir().back(), '/');
  EXPECT_TRUE(FileExists(AppDir() + "test_platform_process_test"));
}

}  // namespace
