/*
 * Tests DownloadFile against fake hubs and raw HTTP servers. They check that the destination
 * changes only when a download succeeds, that no ".part" file is left behind, and how progress and
 * cancel callbacks behave. They also cover redirects, error statuses, truncated bodies, and two
 * downloads racing for one destination. Each test uses the fixture's FHub, the temporary FDir, and
 * FDest inside a "models" folder that does not exist yet. Recorder collects progress calls into
 * FCalls, and ExpectNoPartialFile checks the destination's folder afterwards.
 */
#include "remote/uDownloadFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/uSha256.h"
#include "core/uUtf8.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uPaths.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Arguments of one progress call, kept in order so tests can check the first value, the last value
// and that received bytes grow.
struct TProgressCall {
  int64_t Received;
  int64_t Total;
};

class Download : public ::testing::Test {
 protected:
  TFakeHub FHub;
  TTempDir FDir;
  // The "models" folder is not created in advance, so every download here also has to create the
  // destination's parent.
  std::string FDest = FDir / "models/model.gguf";
  std::vector<TProgressCall> FCalls;

  // Retries without the real pauses.
  static TDownloadOptions NoPauses() {
    TDownloadOptions options;
    // Pause receives the wait length and the cancel test; an empty body makes retries immediate,
    // so tests against failing hosts don't sleep.
    options.Pause = [](std::chrono::seconds, const TCancelTest&) {};
    return options;
  }

  // Captures this, so the callable must not outlive the fixture; each call appends one entry to
  // FCalls.
  TProgressProc Recorder() {
    return [this](int64_t received, int64_t total) { FCalls.push_back({received, total}); };
  }

  // Only the destination may be left in its folder: no partial file.
  void ExpectNoPartialFile() {
    // With the error_code overload, a folder that was never created gives an empty loop instead of
    // an exception, which covers downloads that failed before making it.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(FDest).parent_path(), error))
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
};

// Passes only URL and destination, so the download must work with no progress callback, cancel
// test or options.
TEST_F(Download, WithoutCallablesIntoAMissingFolder) {
  const std::string body = GeneratedBody(300 * 1024);
  FHub.ServeFile("/f", body);
  DownloadFile(FHub.Url("/f"), FDest);
  EXPECT_EQ(ReadFile(FDest), body);
  ExpectNoPartialFile();
}

// Any name the file system takes can be downloaded: the partial file's longer name is
// cut to the limit when needed (here 255 bytes, with two-byte characters at the cut).
TEST_F(Download, NamesUpToTheFileSystemLimit) {
  const std::string body = GeneratedBody(64 * 1024);
  FHub.ServeFile("/f", body);
  std::string accented = "x";
  while (accented.size() < 240) accented += "\xC3\xA8";  // "è", starting at odd bytes
  // The names are 243, 250, 255 and 246 bytes, so adding ".part" gives 248, 255, 260 and 251; only
  // the 255-byte name goes past the limit.
  for (const std::string& name : {std::string(243, 'm'), std::string(250, 'm'),
                                  std::string(255 - 5, 'a') + ".gguf", accented + ".gguf"}) {
    SCOPED_TRACE(name.size());
    const std::string dest = FDir / ("models/" + name);
    std::vector<std::string> partials;
    // The folder is listed from inside the progress callback, while the transfer is under way and
    // the partial file exists.
    DownloadFile(FHub.Url("/f"), dest, [&](int64_t, int64_t) {
      for (const auto& entry : fs::directory_iterator(fs::path(dest).parent_path()))
        if (entry.path().extension() == ".part") partials.push_back(entry.path().filename());
    });
    EXPECT_EQ(ReadFile(dest), body);
    ASSERT_FALSE(partials.empty());
    EXPECT_LE(partials.front().size(), 255u);
    // The kept part is the start of the name, cut between characters.
    EXPECT_EQ(name.compare(0, 200, partials.front(), 0, 200), 0);
    // The name must come back unchanged from DecodeUtf8, which is how this test checks that no
    // two-byte character was split.
    EXPECT_EQ(DecodeUtf8(partials.front()), partials.front());
    // Removing the finished file keeps it out of the next name's listing.
    fs::remove(dest);
  }
  ExpectNoPartialFile();
}

TEST_F(Download, ProgressStartsAtZeroAndEndsAtTheTotal) {
  TFakeReply reply;
  reply.Body = GeneratedBody(1000 * 1000);
  // 1,000,000 bytes sent in ten chunks of 100,000; the assertion below needs at least a zero
  // report and a final one.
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
      // Strictly greater: no two calls report the same count.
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
  // An empty progress callable with a cancel test that never cancels: the cancel test alone must
  // be accepted.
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
    // Hops r0 to r3 each point to the next one and r4 points to /final, so the final file is five
    // redirects away.
    hop.Location = FHub.Url(i < 4 ? "/r" + std::to_string(i + 1) : "/final");
    FHub.Serve("/r" + std::to_string(i), hop);
  }
  DownloadFile(FHub.Url("/r0"), FDest, Recorder());
  EXPECT_EQ(ReadFile(FDest), body);
  ASSERT_FALSE(FCalls.empty());
  EXPECT_EQ(FCalls.front().Received, 0);
  // The total is the final file's size; the redirect bodies add nothing to it.
  for (const auto& call : FCalls) EXPECT_EQ(call.Total, 50 * 1024);
  EXPECT_EQ(FCalls.back().Received, 50 * 1024);
}

TEST_F(Download, SixthRedirectIsAnError) {
  FHub.ServeFile("/final", "data");
  // Builds a chain of six redirects ending at /final and returns the path of its first hop.
  const std::string first = FHub.ServeRedirectChain("/r", 6, "/final");
  EXPECT_NE(ErrorOf([&] { DownloadFile(FHub.Url(first), FDest, Recorder(), {}, NoPauses()); }),
            "(no error)");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
  EXPECT_TRUE(FCalls.empty());
  // The download gives up before ever requesting /final.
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
  // NoPauses keeps any retries of the 500 from sleeping.
  EXPECT_EQ(ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, {}, {}, NoPauses()); }),
            "Download fallito: HTTP 500 Internal Server Error");
  EXPECT_EQ(ReadFile(FDest), "the old model");
  ExpectNoPartialFile();
}

// A redirect that is not followed is no file: its body never replaces the old one.
TEST_F(Download, UnfollowedRedirectIsAnError) {
  WriteFile(FDest, "the old model");
  // 302 here has no Location, and 300 and 304 are not redirects to follow; each must fail without
  // touching the old file.
  for (const int status : {302, 300, 304}) {
    TFakeReply reply;
    reply.Status = status;
    reply.Body = "<html>moved</html>";
    FHub.Serve("/f", reply);
    EXPECT_EQ(ErrorOf([&] {
                DownloadFile(FHub.Url("/f"), FDest);
              }).rfind("Download fallito: HTTP " + std::to_string(status), 0),
              0u)
        << status;
    EXPECT_EQ(ReadFile(FDest), "the old model") << status;
    ExpectNoPartialFile();
  }
}

TEST_F(Download, BlankReasonPhraseStaysBlankInTheMessage) {
  // The raw server sends these exact bytes: an empty reason phrase after "404 ".
  TRawHttpServer server("HTTP/1.1 404 \r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
  EXPECT_EQ(ErrorOf([&] { DownloadFile(server.Url("/f"), FDest); }), "Download fallito: HTTP 404 ");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
}

TEST_F(Download, CancelAfterTheLastChunkStillCancels) {
  const std::string body = GeneratedBody(100 * 1024);
  FHub.ServeFile("/f", body);
  WriteFile(FDest, "the old model");
  bool cancelled = false;
  const auto progress = [&cancelled](int64_t received, int64_t total) {
    // received equals total only at the last report, so the cancel test turns true after every
    // byte has arrived.
    if (received == total) cancelled = true;
  };
  EXPECT_THROW(DownloadFile(FHub.Url("/f"), FDest, progress, [&cancelled] { return cancelled; }),
               EAbort);
  EXPECT_EQ(ReadFile(FDest), "the old model");
  ExpectNoPartialFile();
}

TEST_F(Download, CancelDuringTheTransferStopsIt) {
  TFakeReply reply;
  // 64 MiB in 16 KiB chunks is 4096 chunks; at 20 ms each that is about 82 s, far longer than the
  // cancel needs.
  reply.GeneratedSize = 64 * 1024 * 1024;
  reply.ChunkSize = 16 * 1024;
  reply.ChunkDelay = 20ms;  // about a minute for the whole body
  FHub.Serve("/f", reply);
  std::atomic<bool> cancelled{false};
  int64_t seen = 0;
  std::vector<std::string> during;
  const auto progress = [&](int64_t received, int64_t) {
    seen = received;
    // Ignores the zero report and acts once, on the first report with bytes: it cancels and lists
    // the folder at that moment.
    if (received == 0 || cancelled) return;
    cancelled = true;
    for (const auto& entry : fs::directory_iterator(fs::path(FDest).parent_path()))
      during.push_back(entry.path().filename().string());
  };
  EXPECT_THROW(DownloadFile(FHub.Url("/f"), FDest, progress, [&] { return cancelled.load(); }),
               EAbort);
  EXPECT_LT(seen, reply.GeneratedSize);
  // Meanwhile the body went to the destination's partial file (no validator: no record).
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0], "model.gguf.part");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
}

TEST_F(Download, CancelReachesAStalledConnection) {
  // The server goes silent for far longer than the test, before its answer or after
  // the first chunk; a cancel from another thread still ends the download.
  struct TCase {
    const char* Name;
    bool StallsBeforeTheHeaders;
  };
  for (const auto& c : {TCase{"before the headers", true}, TCase{"after the first chunk", false}}) {
    TFakeHub hub;
    TFakeReply reply;
    reply.Body = GeneratedBody(64 * 1024);
    reply.ChunkSize = 16 * 1024;
    (c.StallsBeforeTheHeaders ? reply.HeaderDelay : reply.ChunkDelay) = 10min;
    hub.Serve("/f", reply);
    std::atomic<bool> firstChunk{false}, cancelled{false};
    // Waits until the request arrives (stall before the headers) or the first chunk is reported,
    // then cancels; the 30 s deadline ensures it always cancels.
    std::thread canceller([&] {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline &&
             (c.StallsBeforeTheHeaders ? hub.RequestCount("/f") == 0 : !firstChunk))
        std::this_thread::sleep_for(5ms);
      cancelled = true;
    });
    const auto progress = [&](int64_t received, int64_t) {
      if (received > 0) firstChunk = true;
    };
    try {
      DownloadFile(hub.Url("/f"), FDest, progress, [&] { return cancelled.load(); });
      // Reaching this line means the download returned normally instead of being cancelled.
      ADD_FAILURE() << c.Name << ": no EAbort";
    } catch (const EAbort&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.Name << ": " << e.what();
    }
    // Joined before the iteration ends, because the thread refers to hub and c.
    canceller.join();
    EXPECT_EQ(firstChunk.load(), !c.StallsBeforeTheHeaders) << c.Name;
    EXPECT_FALSE(fs::exists(FDest)) << c.Name;
    ExpectNoPartialFile();
  }
}

TEST_F(Download, CancelBeforeTheBodyReportsNoProgress) {
  FHub.ServeFile("/f", "data");
  // A cancel test that is true from the start ends the download before the body, so no progress is
  // ever reported.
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
    // The connection closes after 150 KiB of the 400 KiB, which is three 50 KiB chunks.
    reply.DropAfter = 150 * 1024;
    FHub.Serve("/f", reply);
    WriteFile(FDest, "the old model");
    EXPECT_NE(ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, Recorder(), {}, NoPauses()); }),
              "(no error)")
        << c.Name;
    EXPECT_EQ(ReadFile(FDest), "the old model") << c.Name;
    ExpectNoPartialFile();
  }
}

TEST_F(Download, DeclaredLengthLongerThanTheBodyIsAFailure) {
  TRawHttpServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly forty bytes of the "
      "hundred declared");
  EXPECT_NE(ErrorOf([&] { DownloadFile(server.Url("/f"), FDest, {}, {}, NoPauses()); }),
            "(no error)");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
}

TEST_F(Download, RefusedConnectionLeavesNothing) {
  int port = 0;
  {
    // Destroying the server at the end of this scope frees the port, so a later connection to it
    // is refused.
    TRawHttpServer gone("");
    port = gone.Port();
  }
  EXPECT_NE(ErrorOf([&] {
              DownloadFile("http://127.0.0.1:" + std::to_string(port) + "/f", FDest, {}, {},
                           NoPauses());
            }),
            "(no error)");
  EXPECT_FALSE(fs::exists(FDest));
  ExpectNoPartialFile();
}

TEST_F(Download, ExistingFileIsReplacedOnSuccess) {
  // The old content is longer than the new one, so any leftover tail would show if the file were
  // overwritten in place.
  WriteFile(FDest, "the old model, longer than the new one");
  FHub.ServeFile("/f", "new");
  DownloadFile(FHub.Url("/f"), FDest);
  EXPECT_EQ(ReadFile(FDest), "new");
}

TEST_F(Download, ASecondDownloadOfTheSameFileWaitsForTheFirstToLetGo) {
  // The first download is cancelled while a second one of the same destination waits
  // for its partial file; the second then has it to itself and completes.
  TFakeReply first;
  // A large, slow body keeps the first download transferring while the second starts.
  first.GeneratedSize = 64 * 1024 * 1024;
  first.ChunkSize = 16 * 1024;
  first.ChunkDelay = 20ms;
  FHub.Serve("/first", first);
  TFakeReply second;
  second.Body = GeneratedBody(600 * 1024);
  second.ChunkSize = 100 * 1024;
  FHub.Serve("/second", second);

  std::atomic<bool> firstStarted{false}, firstCancelled{false};
  std::string firstError, secondError;
  std::thread firstDownload([&] {
    try {
      DownloadFile(
          FHub.Url("/first"), FDest,
          [&](int64_t received, int64_t) {
            if (received > 0) firstStarted = true;
          },
          [&] { return firstCancelled.load(); });
      firstError = "(no error)";
    } catch (const EAbort&) {
      firstError = "EAbort";
    } catch (const std::exception& e) {
      firstError = e.what();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits up to 30 s for the first download to receive bytes, so it holds the partial file before
  // the second begins.
  while (!firstStarted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::thread secondDownload([&] {
    try {
      DownloadFile(FHub.Url("/second"), FDest);
      secondError = "(no error)";
    } catch (const std::exception& e) {
      secondError = e.what();
    }
  });
  // Cancels only after the second thread has started, so the second may already be waiting for the
  // first's partial file.
  firstCancelled = true;
  firstDownload.join();
  secondDownload.join();
  ASSERT_TRUE(firstStarted);
  EXPECT_EQ(firstError, "EAbort");
  EXPECT_EQ(secondError, "(no error)");
  EXPECT_TRUE(ReadFile(FDest) == second.Body);  // 600 KiB: not printed
  ExpectNoPartialFile();
}

// Descriptors of this process open on `path`.
int DescriptorsOn(const std::string& path) {
  int count = 0;
  // Reads the process's descriptor links under /proc, which exists only on Linux.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor can close between listing and reading; the failed read yields an empty path,
    // which never matches.
    if (fs::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

// The second download waits for the first one's partial file; the first then completes
// the file, and the second finds it whole and fetches nothing.
TEST_F(Download, ASecondDownloadThatWaitedFindsTheFileComplete) {
  const std::string body = GeneratedBody(600 * 1024);
  TSha256 sha;
  sha.Update(body);
  struct TCase {
    const char* Name;
    bool Listed;     // size and SHA-256 known to both
    bool OlderCopy;  // a file already at the destination before either began
  };
  const TCase cases[] = {{"listed", true, false}, {"nothing listed, an older copy", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeHub hub;
    TFakeReply reply;
    reply.Body = body;
    reply.ChunkSize = 100 * 1024;
    hub.Serve("/f", reply);
    if (c.OlderCopy) WriteFile(FDest, "the old model");
    TDownloadOptions options = NoPauses();
    // A long LockWait makes the second download wait for the first instead of giving up.
    options.LockWait = 10min;  // the first ends when this test lets it
    if (c.Listed) {
      options.ListedSize = static_cast<int64_t>(body.size());
      options.Sha256 = sha.HexDigest();
    }
    std::vector<std::string> log;
    TDownloadOptions secondOptions = options;
    secondOptions.Log = [&log](const std::string& line) { log.push_back(line); };
    // weakly_canonical gives the absolute, resolved form that the /proc links show.
    const std::string part = fs::weakly_canonical(FDest + ".part");
    // held.exchange lets only the first report with bytes block, and only once.
    std::atomic<bool> held{false};
    std::string firstError = "(not run)";
    std::thread first([&] {
      firstError = ErrorOf([&] {
        DownloadFile(
            hub.Url("/f"), FDest,
            [&](int64_t received, int64_t) {
              // Holding the partial file, the first goes on only once the second waits
              // for it.
              if (received == 0 || held.exchange(true)) return;
              // Two descriptors on the partial file mean the second download has opened it and is
              // waiting.
              WaitUntil([&] { return DescriptorsOn(part) >= 2; });
            },
            {}, options);
      });
    });
    // The second download starts only once the first has the partial file open.
    EXPECT_TRUE(WaitUntil([&] { return DescriptorsOn(part) >= 1; }));
    std::vector<TProgressCall> calls;
    const std::string secondError = ErrorOf([&] {
      DownloadFile(
          hub.Url("/f"), FDest,
          [&calls](int64_t received, int64_t total) {
            calls.push_back({received, total});
          },
          {}, secondOptions);
    });
    first.join();
    EXPECT_EQ(firstError, "(no error)");
    EXPECT_EQ(secondError, "(no error)");
    EXPECT_TRUE(ReadFile(FDest) == body);
    // A single request: the second download fetched nothing of its own.
    EXPECT_EQ(hub.RequestCount("/f"), 1u);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Il file è appena stato scaricato per intero da un altro download: non "
                        "serve scaricarlo di nuovo."),
              log.end());
    ASSERT_FALSE(calls.empty());
    // The second still reports the full size as its last received value.
    EXPECT_EQ(calls.back().Received, static_cast<int64_t>(body.size()));
    ExpectNoPartialFile();
    fs::remove(FDest);
  }
}

TEST_F(Download, ASecondDownloadIsRefusedWhileTheFirstGoesOn) {
  FHub.ServeFile("/f", "data");
  fs::create_directories(fs::path(FDest).parent_path());
  // For its lifetime, held keeps the partial file the way a running download does.
  const TPartFile held(FDest);  // as a download under way holds it
  TDownloadOptions options;
  options.LockWait = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, {}, {}, options); }),
            "Il file " + FDest +
                " è già in download in un'altra finestra o in un altro programma: attendi "
                "che finisca.");
  // The refusal comes only after the full LockWait has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(FHub.RequestCount("/f"), 0u);
  EXPECT_FALSE(fs::exists(FDest));
}

TEST_F(Download, DestinationThatCannotBeCreatedRaises) {
  // A regular file sits where the destination's folder must go, so creating the folder fails
  // before any request is made.
  WriteFile(FDir / "blocker", "a file where a folder should be");
  FHub.ServeFile("/f", "data");
  EXPECT_THROW(DownloadFile(FHub.Url("/f"), FDir / "blocker/model.gguf"), EAppError);
  EXPECT_EQ(FHub.RequestCount("/f"), 0u);
}

}  // namespace
