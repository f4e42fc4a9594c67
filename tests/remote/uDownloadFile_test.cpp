#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/uErrors.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uPaths.h"
#include "remote/uGitHubReleases.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TProgressCall {
  int64_t Received;
  int64_t Total;
};

class Download : public ::testing::Test {
 protected:
  TFakeHub FHub;
  TTempDir FDir;
  std::string FDest = FDir / "models/model.gguf";
  std::vector<TProgressCall> FCalls;

  TProgressProc Recorder() {
    return [this](int64_t received, int64_t total) { FCalls.push_back({received, total}); };
  }

  // Only the destination may be left in its folder: no partial file.
  void ExpectNoPartialFile() { EXPECT_FALSE(fs::exists(FDest + ".part")); }
};

TEST_F(Download, WithoutCallablesIntoAMissingFolder) {
  const std::string body = GeneratedBody(300 * 1024);
  FHub.ServeFile("/f", body);
  DownloadFile(FHub.Url("/f"), FDest);
  EXPECT_EQ(ReadFile(FDest), body);
  ExpectNoPartialFile();
}

TEST_F(Download, ProgressStartsAtZeroAndEndsAtTheTotal) {
  TFakeReply reply;
  reply.Body = GeneratedBody(1000 * 1000);
  reply.ChunkSize = 100 * 1000;
  FHub.Serve("/f", reply);
  DownloadFile(FHub.Url("/f"), FDest, Recorder());
  EXPECT_EQ(ReadFile(FDest), reply.Body);
  ASSERT_GE(FCalls.size(), 2u);
  EXPECT_EQ(FCalls.front().Received, 0);
  EXPECT_EQ(FCalls.back().Received, 1000 * 1000);
  for (std::size_t i = 0; i < FCalls.size(); ++i) {
    EXPECT_EQ(FCalls[i].Total, 1000 * 1000);
    if (i > 0) {
      EXPECT_GT(FCalls[i].Received, FCalls[i - 1].Received);
    }
  }
}

TEST_F(Download, TotalIsMinusOneWithoutAUsefulLength) {
  struct TCase {
    const char* Name;
    TBodyMode Mode;
    std::string Body;
  };
  const TCase cases[] = {
      {"no Content-Length", TBodyMode::NoLength, GeneratedBody(200 * 1024)},
      {"chunked", TBodyMode::Chunked, GeneratedBody(200 * 1024)},
      {"Content-Length: 0", TBodyMode::Length, ""},
  };
  for (const auto& c : cases) {
    FCalls.clear();
    FHub.ServeFile("/f", c.Body, c.Mode);
    DownloadFile(FHub.Url("/f"), FDest, Recorder());
    EXPECT_EQ(ReadFile(FDest), c.Body) << c.Name;
    ASSERT_FALSE(FCalls.empty()) << c.Name;
    EXPECT_EQ(FCalls.front().Received, 0) << c.Name;
    EXPECT_EQ(FCalls.back().Received, static_cast<int64_t>(c.Body.size())) << c.Name;
    for (const auto& call : FCalls) EXPECT_EQ(call.Total, -1) << c.Name;
  }
}

TEST_F(Download, OnlyACancelTest) {
  const std::string body = GeneratedBody(200 * 1024);
  FHub.ServeFile("/f", body);
  int asked = 0;
  DownloadFile(FHub.Url("/f"), FDest, {}, [&asked] {
    ++asked;
    return false;
  });
  EXPECT_EQ(ReadFile(FDest), body);
  // Before the body, after each chunk, and once after the transfer.
  EXPECT_GE(asked, 3);
}

TEST_F(Download, RedirectsUpToFiveAreFollowed) {
  const std::string body = GeneratedBody(50 * 1024);
  FHub.ServeFile("/final", body);
  // Redirect answers with bodies of their own, which the progress must not see.
  for (int i = 0; i < 5; ++i) {
    TFakeReply hop;
    hop.Status = 302;
    hop.Body = "moved moved moved";
    hop.Location = FHub.Url(i < 4 ? "/r" + std::to_string(i + 1) : "/final");
    FHub.Serve("/r" + std::to_string(i), hop);
  }
  DownloadFile(FHub.Url("/r0"), FDest, Recorder());
  EXPECT_EQ(ReadFile(FDest), body);
  ASSERT_FALSE(FCalls.empty());
  EXPECT_EQ(FCalls.front().Received, 0);
  for (const auto& call : FCalls) EXPECT_EQ(call.Total, 50 * 1024);
  EXPECT_EQ(FCalls.back().Received, 50 * 1024);
}

TEST_F(Download, SixthRedirectIsAnError) {
  FHub.ServeFile("/final", "data");
  const std::string first = FHub.ServeRedirectChain("/r", 6, "/final");
  EXPECT_NE(ErrorOf([&] { DownloadFile(FHub.Url(first), FDest, Recorder()); }), "(no error)");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
  EXPECT_TRUE(FCalls.empty());
  EXPECT_EQ(FHub.RequestCount("/final"), 0u);
}

TEST_F(Download, ErrorStatusLeavesNoFileAndKeepsTheOldOne) {
  FHub.ServeStatus("/f", 404, "<html>not here</html>");
  EXPECT_EQ(ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, Recorder()); }),
            "Download fallito: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
  EXPECT_TRUE(FCalls.empty());  // no events for an error answer

  WriteFile(FDest, "the old model");
  FHub.ServeStatus("/f", 500);
  EXPECT_EQ(ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest); }),
            "Download fallito: HTTP 500 Internal Server Error");
  EXPECT_EQ(ReadFile(FDest), "the old model");
  ExpectNoPartialFile();
}

TEST_F(Download, NotModifiedCountsAsSuccess) {
  FHub.ServeStatus("/f", 304);
  DownloadFile(FHub.Url("/f"), FDest, Recorder());
  EXPECT_TRUE(fs::exists(FDest));
  EXPECT_EQ(ReadFile(FDest), "");
  EXPECT_TRUE(FCalls.empty());  // a 3xx body is not reported
}

TEST_F(Download, CancelAfterTheLastChunkStillCancels) {
  const std::string body = GeneratedBody(100 * 1024);
  FHub.ServeFile("/f", body);
  WriteFile(FDest, "the old model");
  bool cancelled = false;
  const auto progress = [&cancelled](int64_t received, int64_t total) {
    if (received == total) cancelled = true;
  };
  EXPECT_THROW(DownloadFile(FHub.Url("/f"), FDest, progress, [&cancelled] { return cancelled; }),
               EAbort);
  EXPECT_EQ(ReadFile(FDest), "the old model");
  ExpectNoPartialFile();
}

TEST_F(Download, CancelDuringTheTransferStopsIt) {
  TFakeReply reply;
  reply.GeneratedSize = 64 * 1024 * 1024;
  reply.ChunkSize = 16 * 1024;
  reply.ChunkDelay = 20ms;  // about a minute for the whole body
  FHub.Serve("/f", reply);
  std::atomic<bool> cancelled{false};
  int64_t seen = 0;
  const auto progress = [&](int64_t received, int64_t) {
    seen = received;
    if (received > 0) cancelled = true;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(DownloadFile(FHub.Url("/f"), FDest, progress, [&] { return cancelled.load(); }),
               EAbort);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_LT(seen, reply.GeneratedSize);
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
}

TEST_F(Download, CancelBeforeTheBodyReportsNoProgress) {
  FHub.ServeFile("/f", "data");
  EXPECT_THROW(DownloadFile(FHub.Url("/f"), FDest, Recorder(), [] { return true; }), EAbort);
  EXPECT_TRUE(FCalls.empty());
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
}

TEST_F(Download, BodyCutShortIsAFailure) {
  struct TCase {
    const char* Name;
    TBodyMode Mode;
  };
  for (const auto& c :
       {TCase{"with length", TBodyMode::Length}, TCase{"chunked", TBodyMode::Chunked}}) {
    TFakeReply reply;
    reply.Body = GeneratedBody(400 * 1024);
    reply.Mode = c.Mode;
    reply.ChunkSize = 50 * 1024;
    reply.DropAfter = 150 * 1024;
    FHub.Serve("/f", reply);
    WriteFile(FDest, "the old model");
    EXPECT_NE(ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, Recorder()); }), "(no error)")
        << c.Name;
    EXPECT_EQ(ReadFile(FDest), "the old model") << c.Name;
    ExpectNoPartialFile();
  }
}

TEST_F(Download, DeclaredLengthLongerThanTheBodyIsAFailure) {
  TRawHttpServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly forty bytes of the "
      "hundred declared");
  EXPECT_NE(ErrorOf([&] { DownloadFile(server.Url("/f"), FDest); }), "(no error)");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
}

TEST_F(Download, RefusedConnectionLeavesNothing) {
  int port = 0;
  {
    TRawHttpServer gone("");
    port = gone.Port();
  }
  EXPECT_NE(
      ErrorOf([&] { DownloadFile("http://127.0.0.1:" + std::to_string(port) + "/f", FDest); }),
      "(no error)");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
}

TEST_F(Download, ExistingFileIsReplacedOnSuccess) {
  WriteFile(FDest, "the old model, longer than the new one");
  FHub.ServeFile("/f", "new");
  DownloadFile(FHub.Url("/f"), FDest);
  EXPECT_EQ(ReadFile(FDest), "new");
}

TEST_F(Download, DestinationThatCannotBeCreatedRaises) {
  WriteFile(FDir / "blocker", "a file where a folder should be");
  FHub.ServeFile("/f", "data");
  EXPECT_THROW(DownloadFile(FHub.Url("/f"), FDir / "blocker/model.gguf"), EAppError);
  EXPECT_EQ(FHub.RequestCount("/f"), 0u);
}

TEST(ProgressBridge, CancelTestComesFirstAndZeroLengthHasNoTotal) {
  std::vector<TProgressCall> calls;
  bool cancel = false;
  TProgressBridge bridge(
      [&](int64_t r, int64_t t) {
        calls.push_back({r, t});
      },
      [&] { return cancel; });
  bool abort = false;
  bridge.HandleReceiveData(0, 0, abort);
  bridge.HandleReceiveData(-1, 10, abort);
  bridge.HandleReceiveData(20, 10, abort);
  EXPECT_FALSE(abort);
  cancel = true;
  bridge.HandleReceiveData(20, 20, abort);
  EXPECT_TRUE(abort);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Received, 0);
  EXPECT_EQ(calls[0].Total, -1);
  EXPECT_EQ(calls[1].Total, -1);
  EXPECT_EQ(calls[2].Received, 10);
  EXPECT_EQ(calls[2].Total, 20);

  TProgressBridge empty({}, {});
  abort = false;
  empty.HandleReceiveData(5, 5, abort);
  EXPECT_FALSE(abort);
}

}  // namespace
