// Downloads that survive dropped connections and killed runs, and refuse what does not
// match what the publisher lists: against a file host that honours ranges as a CDN does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/uHfToken.h"
#include "core/uSha256.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "platform/uProcess.h"
#include "remote/uDownloadFile.h"
#include "remote/uModelDownload.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kETag = "\"the-file-v1\"";

std::string Sha256Of(const std::string& bytes) {
  TSha256 hash;
  hash.Update(bytes);
  return hash.HexDigest();
}

// How the host behaves towards the requests it gets, in order.
struct THostScript {
  std::string Body;
  std::string ETag = kETag;  // empty: none sent
  bool HonoursRange = true;
  // The first DropFirst answers stop after DropAfter bytes of what they send.
  int DropFirst = 0;
  int64_t DropAfter = 0;
  // The first answer freezes after this many bytes of what it sends (-1: none does).
  int64_t HoldFirstAfter = -1;
  // A host that answers a range whatever If-Range says (some mirrors and proxies do).
  bool IgnoresIfRange = false;
  std::string LastModified = {};  // empty: none sent
  // From the second answer on, the file is this other version (when not empty).
  std::string LaterBody = {};
  std::string LaterETag = {};
};

// Serves `script` at `path`: the whole body, or from the asked offset when Range and
// If-Range allow, or 416 with the file's size for an offset at or past its end. Chunked,
// so the fake's HTTP library leaves the range to this handler.
class TRangeHost {
 public:
  TRangeHost(TFakeHub& hub, const std::string& path, THostScript script)
      : FScript(std::move(script)) {
    hub.Serve(path, [this](const TRecordedRequest& request) { return Answer(request); });
  }

 private:
  TFakeReply Answer(const TRecordedRequest& request) {
    std::lock_guard lock(FMutex);
    const bool later = FAnswered > 0 && !FScript.LaterBody.empty();
    const std::string& body = later ? FScript.LaterBody : FScript.Body;
    const std::string& etag = later ? FScript.LaterETag : FScript.ETag;
    TFakeReply reply;
    reply.Mode = TBodyMode::Chunked;
    reply.ChunkSize = 16 * 1024;
    if (!etag.empty()) reply.Headers.emplace_back("ETag", etag);
    if (!FScript.LastModified.empty())
      reply.Headers.emplace_back("Last-Modified", FScript.LastModified);
    reply.Body = body;
    const auto range = request.Header("Range");
    const auto ifRange = request.Header("If-Range");
    if (FScript.HonoursRange && range && range->rfind("bytes=", 0) == 0 &&
        (!ifRange || FScript.IgnoresIfRange || *ifRange == etag ||
         *ifRange == FScript.LastModified)) {
      const std::size_t from = std::stoul(range->substr(6));
      if (from >= body.size()) {
        reply.Status = 416;
        reply.Mode = TBodyMode::Length;
        reply.Body.clear();
        reply.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
      } else {
        reply.Status = 206;
        reply.Body = body.substr(from);
        reply.Headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                        std::to_string(body.size() - 1) + "/" +
                                                        std::to_string(body.size()));
      }
    }
    if (FAnswered == 0) reply.HoldAfter = FScript.HoldFirstAfter;
    if (FAnswered++ < FScript.DropFirst) reply.DropAfter = FScript.DropAfter;
    return reply;
  }

  std::mutex FMutex;
  THostScript FScript;
  int FAnswered = 0;
};

class DownloadResume : public ::testing::Test {
 protected:
  TFakeHub FHub;
  TTempDir FDir;
  std::string FDest = FDir / "models/model.gguf";
  std::vector<std::string> FLog;
  std::vector<int64_t> FPauses;
  const std::string FBody = GeneratedBody(400 * 1024);

  TDownloadOptions Options(int64_t listedSize = -1, const std::string& sha = "") {
    TDownloadOptions options;
    options.ListedSize = listedSize;
    options.Sha256 = sha;
    options.Log = [this](const std::string& line) { FLog.push_back(line); };
    options.Pause = [this](std::chrono::seconds pause, const TCancelTest&) {
      FPauses.push_back(pause.count());
    };
    return options;
  }
  bool Logged(const std::string& line) const {
    return std::find(FLog.begin(), FLog.end(), line) != FLog.end();
  }
  std::vector<std::string> RangesAsked(const std::string& path) const {
    std::vector<std::string> ranges;
    for (const auto& request : FHub.RequestsFor(path))
      ranges.push_back(request.Header("Range").value_or("-"));
    return ranges;
  }
  bool PartialLeft() const { return fs::exists(FDest + ".part"); }
};

TEST_F(DownloadResume, TwoDropsAreRetriedFromWhereTheFileEnds) {
  const TRangeHost host(FHub, "/f", {FBody, kETag, true, 2, 100 * 1024});
  DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options(FBody.size(), Sha256Of(FBody)));
  EXPECT_TRUE(ReadFile(FDest) == FBody);
  EXPECT_EQ(FPauses, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(Logged("Connessione interrotta, nuovo tentativo 2 di 5 tra 2 s..."));
  EXPECT_TRUE(Logged("Verifica SHA-256 riuscita."));
  // Each retry asks for the rest only.
  const auto ranges = RangesAsked("/f");
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "-");
  EXPECT_NE(ranges[1], "-");
  EXPECT_NE(ranges[2], "-");
  EXPECT_EQ(FHub.RequestsFor("/f")[1].Header("If-Range"), kETag);
  EXPECT_FALSE(PartialLeft());
  EXPECT_FALSE(fs::exists(FDest + ".part.meta"));
}

TEST_F(DownloadResume, AServerIgnoringTheRangeRestartsFromZero) {
  // Also a file large enough that the file is being written back to disk and hashed from
  // it, on their own threads, when it is emptied to start again.
  for (const int64_t size : {int64_t{400} * 1024, int64_t{40} << 20}) {
    SCOPED_TRACE(size);
    TFakeHub hub;
    FLog.clear();
    FPauses.clear();
    const std::string body = GeneratedBody(size);
    const TRangeHost host(hub, "/f", {body, kETag, false, 1, size / 2});
    DownloadFile(hub.Url("/f"), FDest, {}, {}, Options(size, Sha256Of(body)));
    EXPECT_TRUE(ReadFile(FDest) == body);
    EXPECT_EQ(FPauses.size(), 1u);
    EXPECT_TRUE(Logged("Il server non riprende il download: si ricomincia da zero."));
    EXPECT_TRUE(Logged("Verifica SHA-256 riuscita."));
  }
}

TEST_F(DownloadResume, APartialFileLeftBehindIsResumedByTheNextRun) {
  struct TCase {
    const char* Name;
    bool Killed;  // a killed run leaves the file as it was; else every retry failed
  };
  for (const auto& c : {TCase{"killed run", true}, TCase{"failed after the retries", false}}) {
    SCOPED_TRACE(c.Name);
    TFakeHub hub;
    FLog.clear();
    if (c.Killed) {
      fs::create_directories(fs::path(FDest).parent_path());
      WriteFile(FDest + ".part", FBody.substr(0, 123456));
      WriteFile(FDest + ".part.meta", kETag + "\n");
    } else {
      const TRangeHost failing(hub, "/f", {FBody, kETag, true, 100, 10000});
      EXPECT_NE(ErrorOf([&] { DownloadFile(hub.Url("/f"), FDest, {}, {}, Options()); }),
                "(no error)");
      ASSERT_TRUE(PartialLeft());
      EXPECT_EQ(hub.RequestCount("/f"), 6u);
      hub.ClearRequests();
    }
    const int64_t kept = fs::file_size(FDest + ".part");
    ASSERT_GT(kept, 0);
    const TRangeHost host(hub, "/f", {FBody, kETag});
    DownloadFile(hub.Url("/f"), FDest, {}, {}, Options(FBody.size(), Sha256Of(FBody)));
    EXPECT_TRUE(ReadFile(FDest) == FBody);
    ASSERT_EQ(hub.RequestCount("/f"), 1u);
    EXPECT_EQ(hub.RequestsFor("/f")[0].Header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(Logged("Verifica SHA-256 riuscita."));
    EXPECT_FALSE(PartialLeft());
    fs::remove(FDest);
  }
}

// A downloading process killed outright (no unwinding, no clean-up) leaves its partial
// file and validator; the next download asks for the rest only.
TEST_F(DownloadResume, AKilledDownloadingProcessIsResumedByTheNextDownload) {
  const int64_t cut = 150 * 1024 + 7;
  THostScript script{FBody, kETag};
  script.HoldFirstAfter = cut;
  const TRangeHost host(FHub, "/f", script);
  auto spawned =
      TChildProcess::Spawn({{TOVIMERE_DOWNLOAD_HELPER, FHub.Url("/f"), FDest}, "", true});
  ASSERT_TRUE(spawned) << "errno " << spawned.ErrorCode;
  TChildProcess& child = *spawned.Child;
  ASSERT_TRUE(FHub.WaitForBodyBytes(cut));
  // Everything the hub sent is written before the process dies.
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code error;
    return fs::file_size(FDest + ".part", error) == static_cast<uintmax_t>(cut);
  }));
  child.Kill();
  ASSERT_TRUE(child.WaitFor(std::chrono::seconds(30)));
  ASSERT_TRUE(child.Exit().has_value());
  EXPECT_TRUE(child.Exit()->Signaled);
  EXPECT_EQ(child.Exit()->Code, SIGKILL);
  ASSERT_TRUE(PartialLeft());
  ASSERT_TRUE(fs::exists(FDest + ".part.meta"));

  DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options(FBody.size(), Sha256Of(FBody)));
  EXPECT_TRUE(ReadFile(FDest) == FBody);
  const auto requests = FHub.RequestsFor("/f");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Range"), std::nullopt);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(requests[1].Header("If-Range"), kETag);
  EXPECT_TRUE(std::any_of(FLog.begin(), FLog.end(), [](const std::string& line) {
    return line.rfind("Ripresa del download da ", 0) == 0;
  }));
  EXPECT_TRUE(Logged("Verifica SHA-256 riuscita."));
  EXPECT_FALSE(PartialLeft());
  EXPECT_FALSE(fs::exists(FDest + ".part.meta"));
}

TEST_F(DownloadResume, AChangedFileOnTheServerRestartsFromZero) {
  fs::create_directories(fs::path(FDest).parent_path());
  WriteFile(FDest + ".part", std::string(5000, 'x'));  // bytes of an older version
  WriteFile(FDest + ".part.meta", "\"the-file-v0\"\n");
  const TRangeHost host(FHub, "/f", {FBody, kETag});
  DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options(FBody.size(), Sha256Of(FBody)));
  EXPECT_TRUE(ReadFile(FDest) == FBody);
  EXPECT_EQ(FHub.RequestsFor("/f")[0].Header("If-Range"), "\"the-file-v0\"");
}

// A host that ignores If-Range answers the range with the rest of the file it has now: a
// 206 of another version than the partial file's is not spliced onto it, even with no
// SHA-256 to catch the mix; the download starts again from the first byte.
TEST_F(DownloadResume, ARangeOfAnotherVersionIsNotSplicedOn) {
  const std::string older = GeneratedBody(FBody.size() + 3).substr(3);  // same size, other bytes
  const std::string kDate = "Sat, 12 Dec 2026 10:00:00 GMT";
  struct TCase {
    const char* Name;
    bool KilledRun;  // else the version changes between a drop and its retry in one run
    std::string KeptValidator;
    std::string ETag, LastModified;  // what the host sends now
  };
  const TCase cases[] = {
      {"ETag, partial file of a killed run", true, "\"the-file-v0\"", kETag, ""},
      {"Last-Modified, partial file of a killed run", true, "Fri, 11 Dec 2026 09:00:00 GMT", "",
       kDate},
      {"ETag, changed between a drop and its retry", false, "", kETag, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeHub hub;
    FLog.clear();
    THostScript script{c.KilledRun ? FBody : older, c.KilledRun ? c.ETag : "\"the-file-v0\""};
    script.IgnoresIfRange = true;
    script.LastModified = c.LastModified;
    if (c.KilledRun) {
      fs::create_directories(fs::path(FDest).parent_path());
      WriteFile(FDest + ".part", older.substr(0, 123456));
      WriteFile(FDest + ".part.meta", c.KeptValidator + "\n");
    } else {
      script.DropFirst = 1;
      script.DropAfter = 150 * 1024;
      script.LaterBody = FBody;
      script.LaterETag = c.ETag;
    }
    const TRangeHost host(hub, "/f", script);
    DownloadFile(hub.Url("/f"), FDest, {}, {}, Options());
    EXPECT_TRUE(ReadFile(FDest) == FBody);
    EXPECT_TRUE(Logged(
        "Il file sul server è cambiato dall'inizio del download: la parte già scaricata viene "
        "scartata e si ricomincia da zero."));
    // The range refused, then the whole file.
    const auto requests = hub.RequestsFor("/f");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[requests.size() - 2].Header("Range"), std::nullopt);
    EXPECT_EQ(requests.back().Header("Range"), std::nullopt);
    EXPECT_FALSE(PartialLeft());
    fs::remove(FDest);
  }
}

// A run that ended after the last byte but before the partial file took its real name
// left it whole: the host answers its range with 416 and the file's size, and the file is
// verified and put in place instead of asking for the same range for ever.
TEST_F(DownloadResume, AWholePartialFileIsVerifiedAndPutInPlace) {
  struct TCase {
    const char* Name;
    std::string Sha256;
    const char* Outcome;
  };
  const TCase cases[] = {
      {"SHA-256 listed", Sha256Of(FBody), "(no error)"},
      {"nothing listed", "", "(no error)"},
      {"another SHA-256 listed", Sha256Of("another file"),
       "Verifica fallita: il file scaricato non corrisponde (SHA-256)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeHub hub;
    FLog.clear();
    const TRangeHost host(hub, "/f", {FBody, kETag});
    fs::create_directories(fs::path(FDest).parent_path());
    WriteFile(FDest + ".part", FBody);
    WriteFile(FDest + ".part.meta", kETag + "\n");
    const std::string outcome = ErrorOf([&] {
      DownloadFile(hub.Url("/f"), FDest, {}, {},
                   Options(static_cast<int64_t>(FBody.size()), c.Sha256));
    });
    EXPECT_EQ(outcome, c.Outcome);
    ASSERT_EQ(hub.RequestCount("/f"), 1u);
    EXPECT_EQ(hub.RequestsFor("/f")[0].Header("Range"),
              "bytes=" + std::to_string(FBody.size()) + "-");
    EXPECT_TRUE(Logged("Il file era già scaricato per intero."));
    if (outcome == "(no error)") {
      EXPECT_TRUE(ReadFile(FDest) == FBody);
    } else {
      EXPECT_FALSE(fs::exists(FDest));
    }
    // Either way nothing is left to be asked for again.
    EXPECT_FALSE(PartialLeft());
    EXPECT_FALSE(fs::exists(FDest + ".part.meta"));
    fs::remove(FDest);
  }
}

// Everything a child writes, until its output ends.
std::string OutputOf(TChildProcess& child) {
  std::string output;
  char buffer[4096];
  for (;;) {
    const auto read = child.Output().Read(buffer, sizeof buffer);
    if (read.Status != TOutputPipe::TStatus::Data) return output;
    output.append(buffer, read.Count);
  }
}

// A write that fails (here a file-size limit, as a full disk does) keeps what arrived
// together with its validator, so the download goes on from there once it can; without a
// validator the bytes could never be resumed and go. The message is Italian, the
// system's own text in the log. (A process of its own: the limit is for it alone.)
TEST_F(DownloadResume, AFailedWriteLeavesAResumablePartialFileOrNone) {
  constexpr int64_t kLimit = 256 * 1024;
  struct TCase {
    const char* Name;
    std::string ETag;
    bool Kept;
    const char* Said;
  };
  const TCase cases[] = {
      {"with a validator", kETag, true,
       "La parte scaricata (256 KB) resta su disco: il prossimo download riprenderà da lì."},
      {"without one", "", false,
       "La parte scaricata è stata eliminata: il server non permette di riprenderla in "
       "sicurezza."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeHub hub;
    const TRangeHost host(hub, "/f", {FBody, c.ETag});
    auto spawned = TChildProcess::Spawn(
        {{TOVIMERE_DOWNLOAD_HELPER, hub.Url("/f"), FDest, std::to_string(kLimit)}, "", true});
    ASSERT_TRUE(spawned) << "errno " << spawned.ErrorCode;
    const std::string output = OutputOf(*spawned.Child);
    ASSERT_TRUE(spawned->WaitFor(std::chrono::seconds(30)));
    EXPECT_EQ(spawned->ExitCode(), 1) << output;
    for (const std::string& line :
         {"Scrittura di " + FDest +
              ".part non riuscita: superata la dimensione massima consentita per un file",
          std::string("Dettaglio: File too large"), std::string(c.Said)})
      EXPECT_NE(("\n" + output).find("\n" + line + "\n"), std::string::npos) << output;
    EXPECT_EQ(PartialLeft(), c.Kept);
    EXPECT_EQ(fs::exists(FDest + ".part.meta"), c.Kept);
    EXPECT_EQ(hub.RequestCount("/f"), 1u);  // not retried: the same write would fail again
    if (!c.Kept) continue;

    FLog.clear();
    DownloadFile(hub.Url("/f"), FDest, {}, {},
                 Options(static_cast<int64_t>(FBody.size()), Sha256Of(FBody)));
    EXPECT_TRUE(ReadFile(FDest) == FBody);
    ASSERT_EQ(hub.RequestCount("/f"), 2u);
    EXPECT_EQ(hub.RequestsFor("/f")[1].Header("Range"), "bytes=" + std::to_string(kLimit) + "-");
    EXPECT_TRUE(Logged("Verifica SHA-256 riuscita."));
    EXPECT_FALSE(PartialLeft());
    fs::remove(FDest);
  }
}

TEST_F(DownloadResume, AChecksumMismatchIsRefusedAndTheOldFileStays) {
  const TRangeHost host(FHub, "/f", {FBody, kETag});
  WriteFile(FDest, "the old model");
  EXPECT_EQ(ErrorOf([&] {
              DownloadFile(FHub.Url("/f"), FDest, {}, {},
                           Options(FBody.size(), Sha256Of("something else")));
            }),
            "Verifica fallita: il file scaricato non corrisponde (SHA-256)");
  EXPECT_EQ(ReadFile(FDest), "the old model");
  EXPECT_FALSE(PartialLeft());
}

TEST_F(DownloadResume, BodyShorterThanTheListedSizeIsRefused) {
  const TRangeHost host(FHub, "/f", {FBody, kETag});
  WriteFile(FDest, "the old model");
  EXPECT_EQ(
      ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options(FBody.size() + 1000)); }),
      "Verifica fallita: il file scaricato non corrisponde (dimensione: 409600 byte invece "
      "di 410600)");
  EXPECT_EQ(ReadFile(FDest), "the old model");
  EXPECT_FALSE(PartialLeft());
}

TEST_F(DownloadResume, BodyLongerThanTheListedSizeIsRefused) {
  const TRangeHost host(FHub, "/f", {FBody, kETag});
  WriteFile(FDest, "the old model");
  EXPECT_EQ(
      ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options(FBody.size() - 1000)); }),
      "Verifica fallita: il file scaricato non corrisponde (dimensione: 409600 byte invece "
      "di 408600)");
  EXPECT_EQ(ReadFile(FDest), "the old model");
  EXPECT_FALSE(PartialLeft());
}

// A declared length that is not the listed size stops the download before the body.
TEST_F(DownloadResume, DeclaredSizeOtherThanTheListedOneIsRefusedBeforeTheBody) {
  FHub.ServeFile("/f", FBody);
  WriteFile(FDest, "the old model");
  for (const int64_t listed : {int64_t(FBody.size()) - 1000, int64_t(FBody.size()) + 1000}) {
    SCOPED_TRACE(listed);
    int64_t mostReceived = 0;
    EXPECT_EQ(
        ErrorOf([&] {
          DownloadFile(
              FHub.Url("/f"), FDest,
              [&](int64_t received, int64_t) { mostReceived = std::max(mostReceived, received); },
              {}, Options(listed));
        }),
        "Verifica fallita: il file scaricato non corrisponde (dimensione: 409600 byte "
        "invece di " +
            std::to_string(listed) + ")");
    EXPECT_EQ(mostReceived, 0);
    EXPECT_EQ(ReadFile(FDest), "the old model");
    EXPECT_FALSE(PartialLeft());
    EXPECT_FALSE(fs::exists(FDest + ".part.meta"));
  }
  EXPECT_EQ(FHub.RequestCount("/f"), 2u);
  EXPECT_TRUE(FPauses.empty());
}

TEST_F(DownloadResume, WithNothingPublishedTheLogSaysSo) {
  const TRangeHost host(FHub, "/f", {FBody, kETag});
  DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options());
  EXPECT_TRUE(ReadFile(FDest) == FBody);
  EXPECT_TRUE(Logged("Il file non può essere verificato: nessun SHA-256 pubblicato."));
}

// Each common transport failure reads in Italian while libcurl's own words stay in the
// log; a failure that another try would meet again is not retried, a dropped or silent
// transfer is.
TEST_F(DownloadResume, TransportFailuresInItalianRetriedOnlyWhenTheyMayPass) {
  int closedPort = 0;
  {
    TRawHttpServer gone("");
    closedPort = gone.Port();
  }
  TFakeHub silent;
  TFakeReply never;
  never.HeaderDelay = std::chrono::hours(1);  // cut short when the hub goes
  silent.Serve("/f", never);
  TFakeHub dropping;
  const TRangeHost drops(dropping, "/f", {FBody, kETag, true, 100, 10000});
  TFakeHub plain;
  plain.ServeFile("/f", FBody);
  // 400 headers of a kilobyte: each within libcurl's limit, together past it.
  std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 400; ++i)
    manyHeaders += "X-Header-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
  TRawHttpServer oversized(manyHeaders + "Content-Length: 2\r\n\r\nok");

  struct TCase {
    const char* Name;
    std::string Url;
    const char* Message;
    std::size_t Pauses;
  };
  const TCase cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/f",
       "Connessione rifiutata: il server non è raggiungibile.", 0},
      {"unknown host", "http://tovimere-test.invalid/f",
       "Server non trovato: il nome non è stato risolto.", 0},
      {"https to a plain server", "https://127.0.0.1:" + std::to_string(plain.Port()) + "/f",
       "Connessione sicura (TLS) non riuscita: il certificato o la cifratura del server non "
       "sono validi.",
       0},
      {"time-out", silent.Url("/f"), "Tempo scaduto: il server non risponde.", 5},
      {"dropped connection", dropping.Url("/f"), "Connessione interrotta dal server.", 5},
      {"headers too large", oversized.Url("/f"),
       "Risposta del server non valida: intestazioni troppo lunghe.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FLog.clear();
    FPauses.clear();
    TDownloadOptions options = Options();
    options.ResponseTimeout = 300ms;
    EXPECT_EQ(ErrorOf([&] { DownloadFile(c.Url, FDest, {}, {}, options); }), c.Message);
    EXPECT_EQ(FPauses.size(), c.Pauses);
    // One detail per attempt, each libcurl's text rather than the message again.
    std::size_t details = 0;
    for (const auto& line : FLog) {
      if (line.rfind("Dettaglio: ", 0) != 0) continue;
      ++details;
      EXPECT_GT(line.size(), std::string("Dettaglio: ").size()) << line;
      EXPECT_EQ(line.find(c.Message), std::string::npos) << line;
    }
    EXPECT_EQ(details, c.Pauses + 1);
    EXPECT_FALSE(fs::exists(FDest));
    fs::remove(FDest + ".part");
    fs::remove(FDest + ".part.meta");
  }
  EXPECT_EQ(dropping.RequestCount("/f"), 6u);
}

TEST_F(DownloadResume, ClientErrorsAreNotRetried) {
  FHub.ServeStatus("/f", 404);
  EXPECT_EQ(ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options()); }),
            "Download fallito: HTTP 404 Not Found");
  EXPECT_EQ(FHub.RequestCount("/f"), 1u);
  EXPECT_TRUE(FPauses.empty());
}

TEST_F(DownloadResume, ACancelDuringThePauseStopsAtOnceAndRemovesThePartial) {
  const TRangeHost host(FHub, "/f", {FBody, kETag, true, 1, 100 * 1024});
  std::atomic<bool> cancelled{false};
  TDownloadOptions options = Options();
  options.Pause = {};  // the real wait, which the cancel must cut short
  options.Log = [&](const std::string& line) {
    if (line.rfind("Connessione interrotta", 0) == 0) cancelled = true;
  };
  EXPECT_THROW(DownloadFile(
                   FHub.Url("/f"), FDest, {}, [&] { return cancelled.load(); }, options),
               EAbort);
  EXPECT_EQ(FHub.RequestCount("/f"), 1u);
  EXPECT_FALSE(PartialLeft());
  EXPECT_FALSE(fs::exists(FDest));
}

TEST_F(DownloadResume, TooLittleSpaceIsRefusedBeforeAnyRequest) {
  const TRangeHost host(FHub, "/f", {FBody, kETag});
  const std::string error =
      ErrorOf([&] { DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options(int64_t{1} << 60)); });
  EXPECT_EQ(error.rfind("Spazio su disco insufficiente: servono ", 0), 0u) << error;
  EXPECT_EQ(FHub.RequestCount("/f"), 0u);
  EXPECT_FALSE(PartialLeft());
}

TEST_F(DownloadResume, PartialFilesOfTheOlderFormAreRemoved) {
  fs::create_directories(fs::path(FDest).parent_path());
  for (const char* name :
       {"model.gguf.Ab3xY9.part", "model.gguf.notes.part", "other.gguf.Ab3xY9.part"})
    WriteFile(FDir / ("models/" + std::string(name)), "leftover");
  const TRangeHost host(FHub, "/f", {FBody, kETag});
  DownloadFile(FHub.Url("/f"), FDest, {}, {}, Options());
  EXPECT_FALSE(fs::exists(FDir / "models/model.gguf.Ab3xY9.part"));
  EXPECT_TRUE(fs::exists(FDir / "models/model.gguf.notes.part"));
  EXPECT_TRUE(fs::exists(FDir / "models/other.gguf.Ab3xY9.part"));
}

// The hub's own host gets the token; a file host it redirects to does not.
class ModelDownloadToken : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOVIMERE_HF_URL", FHub.BaseUrl().c_str(), 1);
    setenv("HF_TOKEN", "hf_secret_for_tests", 1);
  }
  void TearDown() override {
    unsetenv("TOVIMERE_HF_URL");
    unsetenv("HF_TOKEN");
  }

  TFakeHub FHub;
  TFakeHub FCdn;  // another port: another host as far as the token goes
  TTempDir FDir;
  const THfRepo FRepo{"acme", "Gated-GGUF"};
  const std::string FPath = "/acme/Gated-GGUF/resolve/main/gated-Q4_0.gguf";
};

TEST_F(ModelDownloadToken, SentToTheHubOnlyAndVerifiedAgainstTheListing) {
  const std::string body = GeneratedBody(64 * 1024);
  FCdn.ServeFile("/blob", body);
  TFakeReply redirect;
  redirect.Status = 302;
  redirect.Location = FCdn.Url("/blob");
  FHub.Serve(FPath, redirect);
  THfFile file;
  file.FileName = "gated-Q4_0.gguf";
  file.SizeBytes = static_cast<int64_t>(body.size());
  file.Sha256 = Sha256Of(body);
  std::vector<std::string> log;
  const std::string saved = DownloadModel(
      FRepo, file, FDir / "models", {{}, {}, [&](const std::string& l) { log.push_back(l); }});
  EXPECT_TRUE(ReadFile(saved) == body);
  ASSERT_EQ(FHub.RequestCount(FPath), 1u);
  EXPECT_EQ(FHub.RequestsFor(FPath)[0].Header("Authorization"), "Bearer hf_secret_for_tests");
  ASSERT_EQ(FCdn.RequestCount("/blob"), 1u);
  EXPECT_EQ(FCdn.RequestsFor("/blob")[0].Header("Authorization"), std::nullopt);
  for (const auto& line : log) EXPECT_EQ(line.find("hf_secret"), std::string::npos) << line;
}

TEST_F(ModelDownloadToken, RefusedAccessGivesTheLicenceMessage) {
  for (int status : {401, 403}) {
    FHub.ServeStatus(FPath, status);
    THfFile file;
    file.FileName = "gated-Q4_0.gguf";
    // The text itself, naming where the token is read, is checked with the token.
    EXPECT_EQ(ErrorOf([&] { DownloadModel(FRepo, file, FDir / "models", {}); }),
              HfAccessDeniedMessage(status))
        << status;
  }
}

}  // namespace
