// Model and file downloads under faults: many cancels in the middle of the body, and a
// file-size limit reached while writing. Neither may leave a partial file, its record
// or a descriptor behind, nor harm a copy that was at the destination before.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"
#include "platform/uSignals.h"
#include "remote/uDownloadFile.h"
#include "remote/uModelDownload.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const THfRepo kRepo{"acme", "Example-7B-GGUF"};
const char* const kFile = "Q4_K_M/Example-7B-Q4_K_M.gguf";
const char* const kPath = "/acme/Example-7B-GGUF/resolve/main/Q4_K_M/Example-7B-Q4_K_M.gguf";
const char* const kOlderCopy = "older model, kept until a whole new one has arrived";

// Whether descriptor `fd` is a socket bound to local port `port` (the fake hub's listener
// and the connections it accepted), or one closed while the folder was being read. Asked of
// the socket itself, so a connection the kernel has already taken out of its tables (closed,
// its descriptor not yet) still counts.
bool IsHubSocketOrGone(int fd, int port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return true;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port) == port;
  return false;
}

// Open descriptors of this process but the fake hub's own sockets, whose connections
// close in their own time after a cancel, even while this counts them.
int DescriptorsBesideTheHub(int hubPort) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (error) continue;  // closed since the folder was listed
    if (target.rfind("socket:[", 0) == 0 &&
        IsHubSocketOrGone(std::stoi(entry.path().filename().string()), hubPort))
      continue;
    ++count;
  }
  return count;
}

// The ways a download is asked for.
enum class EAsk { ListedModel, NamedModel, PlainFile };

class DownloadFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TOVIMERE_HF_URL", FHub.BaseUrl().c_str(), 1);
    fs::create_directories(Models());
  }
  void TearDown() override { ::unsetenv("TOVIMERE_HF_URL"); }

  std::string Models() const { return FDir / "models"; }
  std::string Destination() const { return Models() + "/Example-7B-Q4_K_M.gguf"; }

  std::vector<std::string> FolderContent() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Models()))
      names.push_back(entry.path().filename());
    return names;
  }

  // One download the way `ask` says, cancelled by `callbacks`.
  void Download(EAsk ask, const TWorkCallbacks& callbacks, int64_t listedSize) {
    TDownloadOptions options;
    options.Pause = [](std::chrono::seconds, const TCancelTest&) {};  // retries at once
    switch (ask) {
      case EAsk::ListedModel:
        DownloadModel(kRepo, THfFile{kFile, listedSize, "Q4_K_M"}, Models(), callbacks, options);
        break;
      case EAsk::NamedModel: DownloadModel(kRepo, kFile, Models(), callbacks); break;
      case EAsk::PlainFile:
        DownloadFile(FHub.Url(kPath), Destination(), callbacks.Progress, callbacks.IsCancelled,
                     options);
        break;
    }
  }

  TTempDir FDir;
  TFakeHub FHub;
};

TEST_F(DownloadFaultTest, FiftyCancelsInTheBodyLeaveNothingBehind) {
  constexpr int64_t kSize = 64 << 20;
  const EAsk asks[] = {EAsk::ListedModel, EAsk::NamedModel, EAsk::PlainFile};
  const TBodyMode modes[] = {TBodyMode::Length, TBodyMode::NoLength, TBodyMode::Chunked};

  // The first run builds what lives for the whole program (the transfer library's
  // state); it is counted from then on.
  auto run = [&](int i) {
    const EAsk ask = asks[i % 3];
    const bool older = (i / 3) % 2 == 1;
    TFakeReply reply;
    reply.GeneratedSize = kSize;
    reply.Mode = modes[(i / 6) % 3];
    reply.ChunkSize = 16 * 1024;
    reply.ChunkDelay = 5ms;  // the body is still coming when the cancel is seen
    FHub.Serve(kPath, reply);
    if (older) WriteFile(Destination(), kOlderCopy);

    std::atomic<bool> cancel{false};
    int64_t seen = 0;
    TWorkCallbacks callbacks;
    callbacks.Progress = [&](int64_t received, int64_t) {
      seen = received;
      if (received > 0) cancel = true;
    };
    callbacks.IsCancelled = [&] { return cancel.load(); };
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_THROW(Download(ask, callbacks, kSize), EAbort);
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, kSize);
    if (older) {
      EXPECT_EQ(FolderContent(), std::vector<std::string>{"Example-7B-Q4_K_M.gguf"});
      EXPECT_EQ(ReadFile(Destination()), kOlderCopy);
      fs::remove(Destination());
    } else {
      EXPECT_TRUE(FolderContent().empty());  // no .part, no .part.meta
    }
  };
  run(0);
  const int descriptors = DescriptorsBesideTheHub(FHub.Port());
  const int threads = ThreadCount();
  for (int i = 1; i <= 50; ++i) {
    run(i);
    if (HasFailure()) break;
  }
  EXPECT_EQ(DescriptorsBesideTheHub(FHub.Port()), descriptors);
  // The fake hub's threads for cancelled connections end once their next write fails.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }));
}

// A file-size limit reached while the body is written is an ordinary write failure: a
// message naming the cause in Italian, and the copy that was there before stays as it
// was. The host gives no validator, so the bytes that arrived could never be resumed:
// they do not stay behind either.
TEST_F(DownloadFaultTest, FileSizeLimitKeepsTheOlderCopy) {
  FHub.ServeFile(kPath, GeneratedBody(1 << 20));
  WriteFile(Destination(), kOlderCopy);
  const std::string outcome = RunUnderFileSizeLimit(256 * 1024, [&] {
    IgnoreFileSizeSignal();
    TWorkCallbacks callbacks;
    return ErrorOf([&] { Download(EAsk::ListedModel, callbacks, 1 << 20); });
  });
  EXPECT_EQ(outcome, "Scrittura di " + Destination() +
                         ".part non riuscita: superata la dimensione massima consentita per un "
                         "file");
  EXPECT_EQ(FolderContent(), std::vector<std::string>{"Example-7B-Q4_K_M.gguf"});
  EXPECT_EQ(ReadFile(Destination()), kOlderCopy);
}

}  // namespace
