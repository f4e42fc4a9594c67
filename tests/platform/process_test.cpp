#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/uPaths.h"
#include "platform/uProcess.h"
#include "support/TestSupport.h"

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Process, ArgumentsReachTheChildUnchangedAndBothStreamsArrive) {
  TTempDir dir;
  int err = -1;
  auto child = TChildProcess::Spawn(
      {{"/bin/sh", "-c", "pwd; echo \"$1\"; echo err >&2; read x || echo no-stdin", "sh", "a b; $(x) \"q\""},
       dir.Path()},
      err);
  ASSERT_TRUE(child) << err;
  std::string out = ReadAll(child->ReadFd());
  std::string expectedDir = dir.Path().substr(0, dir.Path().size() - 1);
  EXPECT_EQ(out, expectedDir + "\na b; $(x) \"q\"\nerr\nno-stdin\n");
  EXPECT_TRUE(child->WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(child->IsAlive());
}

TEST(Process, FailedStartsReportTheirErrno) {
  TTempDir dir;
  WriteFile(dir / "not-executable", "#!/bin/sh\n");
  int err = 0;
  EXPECT_FALSE(TChildProcess::Spawn({{dir / "not-executable"}, ""}, err));
  EXPECT_EQ(err, EACCES);
  EXPECT_FALSE(TChildProcess::Spawn({{dir / "missing"}, ""}, err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_FALSE(TChildProcess::Spawn({{"/bin/true"}, dir / "no-such-folder"}, err));
  EXPECT_EQ(err, ENOENT);
}

TEST(Process, DescriptorsWithoutCloseOnExecDoNotReachTheChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // as a library's socket would be
  ASSERT_GE(leaky, 3);
  const std::string fd = std::to_string(leaky);
  int err = 0;
  auto child = TChildProcess::Spawn(
      {{"/bin/sh", "-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi"}, ""},
      err);
  ::close(leaky);
  ASSERT_TRUE(child) << err;
  EXPECT_EQ(ReadAll(child->ReadFd()), "closed\n");
}

TEST(Process, DestroyingKillsAndReaps) {
  int err = 0;
  pid_t pid;
  {
    auto child = TChildProcess::Spawn({{"sleep", "1000"}, ""}, err);
    ASSERT_TRUE(child);
    pid = child->Pid();
    EXPECT_TRUE(child->IsAlive());
  }
  // Reaped: the pid no longer names a child of ours.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/status") &&
               ReadFile("/proc/" + std::to_string(pid) + "/status").find("PPid:\t" + std::to_string(getpid())) !=
                   std::string::npos);
}

TEST(Paths, JoinRootedAndNames) {
  EXPECT_EQ(PathJoin("/a/", "b"), "/a/b");
  EXPECT_EQ(PathJoin("/a", "b"), "/a/b");
  EXPECT_EQ(PathJoin("", "b"), "b");
  for (const char* rooted : {"/x", "\\x", "\\\\srv\\share", "D:models", "C:\\m"}) EXPECT_TRUE(IsPathRooted(rooted));
  for (const char* relative : {"", "models", "../shared", "./m"}) EXPECT_FALSE(IsPathRooted(relative));
  EXPECT_TRUE(HasInvalidPathChars(std::string("a\tb")));
  EXPECT_FALSE(HasInvalidPathChars("a \"b\" <c>|*?"));
  EXPECT_EQ(ExtractFilePath("/srv/llama-server"), "/srv/");
  EXPECT_EQ(ExtractFileName("/srv/llama-server"), "llama-server");
  EXPECT_EQ(NormalizePath("/p/prog/../shared"), "/p/shared");
  EXPECT_EQ(AppDir().back(), '/');
  EXPECT_TRUE(FileExists(AppDir() + "test_platform_process_test"));
}

}  // namespace
