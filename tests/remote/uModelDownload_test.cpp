// Model download against the fake hub: the destination's name, the log, replacing a
// model, failures and a cancel that leave nothing behind, a pause that keeps what can be
// resumed, and what of a model is there to go on from or to discard.

#include "remote/uModelDownload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/uByteSize.h"
#include "core/uModelNames.h"
#include "discovery/uModelFiles.h"
#include "fakes/lib/FakeHub.h"
#include "platform/uDiskSpace.h"
#include "platform/uErrors.h"
#include "platform/uFiles.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const THfRepo kRepo{"acme", "Example-7B-GGUF"};
const char* const kFile = "Q4_K_M/Example-7B-Q4_K_M.gguf";
const char* const kPath = "/acme/Example-7B-GGUF/resolve/main/Q4_K_M/Example-7B-Q4_K_M.gguf";
const std::string kETag = "\"model-v1\"";

// Serves `body` at `path` as the hub serves a model: with an ETag (the validator a
// partial file is resumed with, sent only when `withETag`), from the asked offset when
// Range and If-Range allow it, in pieces `delay` apart so a pause finds it under way.
// Chunked, so the fake's HTTP library leaves the range to this handler.
void ServeResumable(TFakeHub& hub, const std::string& path, const std::string& body,
                    std::chrono::milliseconds delay, bool withETag = true) {
  hub.Serve(path, [body, delay, withETag](const TRecordedRequest& request) {
    TFakeReply reply;
    reply.Mode = TBodyMode::Chunked;
    if (withETag) reply.Headers.emplace_back("ETag", kETag);
    reply.ChunkSize = 16 * 1024;
    reply.ChunkDelay = delay;
    std::size_t from = 0;
    const auto range = request.Header("Range");
    if (withETag && range && range->rfind("bytes=", 0) == 0 &&
        request.Header("If-Range").value_or(kETag) == kETag)
      from = std::stoull(range->substr(6));
    if (from > 0 && from < body.size()) {
      reply.Status = 206;
      reply.Headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(body.size() - 1) + "/" +
                                                      std::to_string(body.size()));
    }
    reply.Body = body.substr(from < body.size() ? from : 0);
    return reply;
  });
}

TEST(ModelDestination, TheFileNamePartGoesDirectlyIntoTheModelsFolder) {
  struct TCase {
    std::string File, Folder, Expected;
  };
  const TCase cases[] = {
      {"model.gguf", "/m", "/m/model.gguf"},       {"Q4_K_M/model.gguf", "/m/", "/m/model.gguf"},
      {"a\\b\\model.gguf", "/m", "/m/model.gguf"}, {"c:model.gguf", "/m", "/m/model.gguf"},
      {"Q4/model.gguf", "", "model.gguf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelDestination(c.File, c.Folder), c.Expected) << c.File;

  const std::pair<std::string, std::string> refused[] = {
      {"bad\nname.gguf", "Invalid characters in path"},
      {"Q4/", "Nome di file non valido: Q4/"},
      {"Q4/..", "Nome di file non valido: Q4/.."},
  };
  for (const auto& [file, error] : refused)
    EXPECT_EQ(ErrorOf([&] { ModelDestination(file, "/m"); }), error) << file;
  EXPECT_EQ(ErrorOf([] { ModelDestination("m.gguf", "/m\t"); }), "Invalid characters in path");
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TOVIMERE_HF_URL", FHub.BaseUrl().c_str(), 1); }
  void TearDown() override { unsetenv("TOVIMERE_HF_URL"); }

  std::string Models() const { return FDir / "models"; }
  TWorkCallbacks Callbacks() {
    return {[this](int64_t received, int64_t total) {
              FProgress.push_back({received, total});
            },
            [this] { return FCancel.load(); },
            [this](const std::string& line) { FLog.push_back(line); }};
  }
  std::vector<std::string> FolderContent() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Models()))
      names.push_back(entry.path().filename());
    return names;
  }

  TTempDir FDir;
  TFakeHub FHub;
  std::vector<std::string> FLog;
  std::vector<std::pair<int64_t, int64_t>> FProgress;
  std::atomic<bool> FCancel{false};
};

TEST_F(ModelDownload, LandsUnderItsFileNameAndReplacesAnOlderCopy) {
  const std::string body = GeneratedBody(300 * 1024);
  FHub.ServeFile(kPath, body);
  WriteFile(Models() + "/Example-7B-Q4_K_M.gguf", "older model");
  const std::string path = DownloadModel(kRepo, kFile, Models(), Callbacks());
  EXPECT_EQ(path, Models() + "/Example-7B-Q4_K_M.gguf");
  EXPECT_TRUE(ReadFile(path) == body);
  EXPECT_EQ(FLog, (std::vector<std::string>{
                      std::string("Download modello: ") + kFile + "...",
                      "Il file non può essere verificato: nessun SHA-256 pubblicato.",
                      "Modello salvato in: " + path}));
  ASSERT_FALSE(FProgress.empty());
  EXPECT_EQ(FProgress.back(), (std::pair<int64_t, int64_t>(300 * 1024, 300 * 1024)));
  EXPECT_EQ(FolderContent(), std::vector<std::string>{"Example-7B-Q4_K_M.gguf"});
  EXPECT_EQ(FHub.RequestsFor(kPath).at(0).Header("User-Agent"), "Tovimere");
}

TEST_F(ModelDownload, MissingModelsFolderIsCreated) {
  FHub.ServeFile(kPath, "gguf");
  const std::string folder = FDir / "new/models";
  EXPECT_EQ(ReadFile(DownloadModel(kRepo, kFile, folder, Callbacks())), "gguf");
}

TEST_F(ModelDownload, FailuresLeaveTheFolderAsItWas) {
  FHub.ServeStatus(kPath, 404, "nope");
  fs::create_directories(Models());
  EXPECT_EQ(ErrorOf([&] { DownloadModel(kRepo, kFile, Models(), Callbacks()); }),
            "Download fallito: HTTP 404 Not Found");
  EXPECT_TRUE(FolderContent().empty());

  // A models folder that cannot be made: nothing is asked.
  WriteFile(FDir / "blocked", "a file, not a folder");
  EXPECT_THROW(DownloadModel(kRepo, kFile, FDir / "blocked/models", Callbacks()), std::exception);
  // Control characters: refused before anything is asked.
  EXPECT_EQ(ErrorOf([&] { DownloadModel(kRepo, "bad\x01.gguf", Models(), Callbacks()); }),
            "Invalid characters in path");
  EXPECT_EQ(FHub.RequestCount(kPath), 1u);
}

TEST_F(ModelDownload, CancelLeavesNoPartialFile) {
  TFakeReply reply;
  reply.GeneratedSize = 64 << 20;
  reply.ChunkSize = 64 * 1024;
  reply.ChunkDelay = 10ms;
  FHub.Serve(kPath, reply);
  TWorkCallbacks callbacks = Callbacks();
  callbacks.Progress = [this](int64_t received, int64_t) {
    if (received > 0) FCancel = true;
  };
  EXPECT_THROW(DownloadModel(kRepo, kFile, Models(), callbacks), EAbort);
  EXPECT_TRUE(FolderContent().empty());
  EXPECT_EQ(FLog, std::vector<std::string>{std::string("Download modello: ") + kFile + "..."});
}

// The window's "Pausa" stops a download so that it can go on; a cancel still takes
// everything away, and a partial file without a validator cannot be resumed, so it goes.
TEST_F(ModelDownload, PauseKeepsWhatCanBeResumedAndCancelNothing) {
  struct TCase {
    const char* Name;
    bool WithETag;
    bool Pause;  // else cancel
    bool Kept;
    std::string LastLog;  // "%s": the size kept
  };
  const TCase cases[] = {
      {"paused", true, true, true,
       "La parte scaricata (%s) resta su disco: il prossimo download riprenderà da lì."},
      {"paused without validator", false, true, false,
       "La parte scaricata è stata eliminata: il server non permette di riprenderla in "
       "sicurezza."},
      {"cancelled", true, false, false, std::string("Download modello: ") + kFile + "..."},
  };
  const std::string body = GeneratedBody(4 << 20);
  THfFile file;
  file.FileName = kFile;
  file.SizeBytes = static_cast<int64_t>(body.size());
  const std::string partial = Models() + "/Example-7B-Q4_K_M.gguf.part";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Models());
    FLog.clear();
    FCancel = false;
    ServeResumable(FHub, kPath, body, 2ms, c.WithETag);
    std::atomic<bool> paused{false};
    TWorkCallbacks callbacks = PausableCallbacks(Callbacks(), [&paused] { return paused.load(); });
    callbacks.Progress = [&](int64_t received, int64_t) {
      if (received >= 128 * 1024) (c.Pause ? paused : FCancel) = true;
    };
    bool threwPause = false;
    try {
      DownloadModel(kRepo, file, Models(), callbacks);
      ADD_FAILURE() << "not stopped";
    } catch (const EPaused&) {
      threwPause = true;
    } catch (const EAbort&) {
    }
    EXPECT_EQ(threwPause, c.Pause);
    EXPECT_EQ(fs::exists(partial), c.Kept);
    const int64_t kept = c.Kept ? static_cast<int64_t>(fs::file_size(partial)) : 0;
    if (c.Kept) {
      EXPECT_GE(kept, 128 * 1024);
      EXPECT_LT(kept, file.SizeBytes);
    }
    std::string expected = c.LastLog;
    if (const auto at = expected.find("%s"); at != std::string::npos)
      expected.replace(at, 2, FormatByteSize(kept));
    ASSERT_FALSE(FLog.empty());
    EXPECT_EQ(FLog.back(), expected);
    EXPECT_EQ(ResumableBytes({file}, Models()), kept);
    EXPECT_FALSE(fs::exists(Models() + "/Example-7B-Q4_K_M.gguf"));
  }
}

TEST_F(ModelDownload, APausedDownloadGoesOnWhereItStopped) {
  const std::string body = GeneratedBody(2 << 20);
  ServeResumable(FHub, kPath, body, 2ms);
  THfFile file;
  file.FileName = kFile;
  file.SizeBytes = static_cast<int64_t>(body.size());
  std::atomic<bool> paused{false};
  TWorkCallbacks callbacks = PausableCallbacks(Callbacks(), [&paused] { return paused.load(); });
  callbacks.Progress = [&paused](int64_t received, int64_t) {
    if (received >= 256 * 1024) paused = true;
  };
  EXPECT_THROW(DownloadModel(kRepo, file, Models(), callbacks), EPaused);
  const int64_t kept = ResumableBytes({file}, Models());
  ASSERT_GT(kept, 0);

  FHub.ClearRequests();
  const std::string path = DownloadModel(kRepo, file, Models(), Callbacks());
  EXPECT_TRUE(ReadFile(path) == body);
  const auto requests = FHub.RequestsFor(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(requests[0].Header("If-Range"), kETag);
  // Whole now: nothing to go on from, nothing to discard.
  EXPECT_EQ(ResumableBytes({file}, Models()), 0);
  DiscardPartialModel({file}, Models());
  EXPECT_EQ(FolderContent(), std::vector<std::string>{"Example-7B-Q4_K_M.gguf"});
}

// The download window marks a listed file "già scaricato" by looking where the download
// saved it: the two must agree on the name, whatever folders the repository path holds.
TEST_F(ModelDownload, ADownloadedFileIsFoundWhereItWasSaved) {
  const std::string files[] = {"Q4_K_M/Example-7B-Q4_K_M.gguf", "Q8_0\\win-Q8_0.gguf",
                               "c:drive-F16.gguf", "top-IQ3_XS.gguf"};
  for (const std::string& name : files) {
    const std::string body = "gguf of " + name;
    FHub.ServeFile("/acme/Example-7B-GGUF/resolve/main/" + name, body);
    THfFile file;
    file.FileName = name;
    file.SizeBytes = static_cast<int64_t>(body.size());
    EXPECT_FALSE(IsAlreadyDownloaded(Models(), name, file.SizeBytes)) << name;
    const std::string path = DownloadModel(kRepo, file, Models(), Callbacks());
    EXPECT_EQ(path, Models() + "/" + RepoFileName(name));
    EXPECT_TRUE(IsAlreadyDownloaded(Models(), name, file.SizeBytes)) << name;
    EXPECT_EQ(ReadFile(path), body);
  }
}

// A split model: three parts listed in the repository's folder.
class ModelSetDownload : public ModelDownload {
 protected:
  static std::string PartName(int part) {
    return "Q4/Big-Q4_K_M-0000" + std::to_string(part) + "-of-00003.gguf";
  }
  static std::string PartPath(int part) {
    return "/acme/Example-7B-GGUF/resolve/main/" + PartName(part);
  }
  // Serves parts of 100, 200 and 300 KiB (each part's bytes of its own) and lists them.
  std::vector<THfFile> ServeParts() {
    std::vector<THfFile> parts;
    for (int part = 1; part <= 3; ++part) {
      const std::string body =
          std::string(1, static_cast<char>('a' + part)) + GeneratedBody(part * 100 * 1024 - 1);
      FHub.ServeFile(PartPath(part), body);
      FBodies.push_back(body);
      THfFile file;
      file.FileName = PartName(part);
      file.SizeBytes = static_cast<int64_t>(body.size());
      parts.push_back(file);
    }
    return parts;
  }
  std::string Local(int part) const {
    return Models() + "/Big-Q4_K_M-0000" + std::to_string(part) + "-of-00003.gguf";
  }
  std::vector<std::string> FBodies;
};

TEST_F(ModelSetDownload, FetchesEveryPartInOrderWithProgressOverTheSet) {
  const std::vector<THfFile> parts = ServeParts();
  EXPECT_EQ(DownloadModelSet(kRepo, parts, Models(), Callbacks()), Local(1));
  for (int part = 1; part <= 3; ++part) {
    EXPECT_TRUE(ReadFile(Local(part)) == FBodies[part - 1]) << part;
    EXPECT_EQ(FHub.RequestCount(PartPath(part)), 1u) << part;
  }
  // The requests came in part order.
  std::vector<std::string> order;
  for (const auto& request : FHub.Requests()) order.push_back(request.Path);
  EXPECT_EQ(order, (std::vector<std::string>{PartPath(1), PartPath(2), PartPath(3)}));
  // One bar for the whole set: never back, ending at 600 KiB of 600 KiB.
  const int64_t total = 600 * 1024;
  ASSERT_FALSE(FProgress.empty());
  for (std::size_t i = 0; i < FProgress.size(); ++i) {
    EXPECT_EQ(FProgress[i].second, total);
    if (i > 0) {
      EXPECT_GE(FProgress[i].first, FProgress[i - 1].first);
    }
  }
  EXPECT_EQ(FProgress.back().first, total);
  EXPECT_EQ(FLog.front(), "Download modello: " + PartName(1) + "...");
  EXPECT_EQ(FLog.back(), "Modello salvato in: " + Local(3));
}

TEST_F(ModelSetDownload, ADownloadedSetIsFoundWhereItWasSaved) {
  const std::vector<THfFile> parts = ServeParts();
  const int64_t total = 600 * 1024;
  EXPECT_FALSE(IsAlreadyDownloaded(Models(), PartName(1), total));
  DownloadModelSet(kRepo, parts, Models(), Callbacks());
  EXPECT_TRUE(IsAlreadyDownloaded(Models(), PartName(1), total));
}

TEST_F(ModelSetDownload, PartsAlreadyThereAreKeptAndTheRestFetched) {
  const std::vector<THfFile> parts = ServeParts();
  WriteFile(Local(1), FBodies[0]);
  WriteFile(Local(2), "a part cut short");  // wrong size: fetched again
  EXPECT_EQ(DownloadModelSet(kRepo, parts, Models(), Callbacks()), Local(1));
  EXPECT_EQ(FHub.RequestCount(PartPath(1)), 0u);
  EXPECT_EQ(FHub.RequestCount(PartPath(2)), 1u);
  EXPECT_EQ(FHub.RequestCount(PartPath(3)), 1u);
  for (int part = 1; part <= 3; ++part)
    EXPECT_TRUE(ReadFile(Local(part)) == FBodies[part - 1]) << part;
  EXPECT_EQ(FLog.front(), "Parte già presente, non riscaricata: " + PartName(1));
}

TEST_F(ModelSetDownload, AFailedPartStopsTheSetAndACancelLeavesNoPartialFile) {
  std::vector<THfFile> parts = ServeParts();
  FHub.ServeStatus(PartPath(2), 404, "nope");
  EXPECT_EQ(ErrorOf([&] { DownloadModelSet(kRepo, parts, Models(), Callbacks()); }),
            "Download fallito: HTTP 404 Not Found");
  EXPECT_EQ(FHub.RequestCount(PartPath(3)), 0u);
  EXPECT_EQ(FolderContent(), std::vector<std::string>{fs::path(Local(1)).filename()});

  // Cancelled during the third part: the parts done stay, no partial file.
  ServeParts();
  TFakeReply slow;
  slow.GeneratedSize = 64 << 20;
  slow.ChunkSize = 64 * 1024;
  slow.ChunkDelay = 10ms;
  FHub.Serve(PartPath(3), slow);
  parts[2].SizeBytes = slow.GeneratedSize;
  TWorkCallbacks callbacks = Callbacks();
  callbacks.Progress = [this](int64_t received, int64_t) {
    if (received > 600 * 1024) FCancel = true;
  };
  EXPECT_THROW(DownloadModelSet(kRepo, parts, Models(), callbacks), EAbort);
  auto content = FolderContent();
  std::sort(content.begin(), content.end());
  EXPECT_EQ(content, (std::vector<std::string>{fs::path(Local(1)).filename(),
                                               fs::path(Local(2)).filename()}));
  EXPECT_EQ(ErrorOf([&] { DownloadModelSet(kRepo, {}, Models(), Callbacks()); }),
            "Nessuna parte del modello da scaricare.");
}

// A set paused in its third part goes on from its two whole parts and the partial file;
// discarding it takes all three away, unless a download holds the partial file.
TEST_F(ModelSetDownload, APausedSetCountsItsWholePartsAndIsDiscardedAsAWhole) {
  std::vector<THfFile> parts = ServeParts();
  const std::string third = GeneratedBody(2 << 20);
  ServeResumable(FHub, PartPath(3), third, 2ms);
  parts[2].SizeBytes = static_cast<int64_t>(third.size());
  std::atomic<bool> paused{false};
  TWorkCallbacks callbacks = PausableCallbacks(Callbacks(), [&paused] { return paused.load(); });
  const int64_t twoParts = parts[0].SizeBytes + parts[1].SizeBytes;
  callbacks.Progress = [&](int64_t received, int64_t) {
    if (received >= twoParts + 128 * 1024) paused = true;
  };
  EXPECT_THROW(DownloadModelSet(kRepo, parts, Models(), callbacks), EPaused);
  const std::string partial = Local(3) + ".part";
  ASSERT_TRUE(fs::exists(partial));
  const auto partialSize = static_cast<int64_t>(fs::file_size(partial));
  EXPECT_EQ(ResumableBytes(parts, Models()), twoParts + partialSize);
  EXPECT_EQ(ResumableBytes({parts[0]}, Models()), 0);  // a part on its own is whole

  {
    // A download holding the partial file: it counts as none and is not taken away.
    const TPartFile held(Local(3), std::chrono::milliseconds(0));
    EXPECT_EQ(ResumableBytes(parts, Models()), twoParts);
    const std::string error = ErrorOf([&] { DiscardPartialModel(parts, Models()); });
    EXPECT_NE(error.find("è già in download"), std::string::npos) << error;
    EXPECT_EQ(FolderContent().size(), 4u);  // two parts, the partial file and its validator
  }
  DiscardPartialModel(parts, Models());
  EXPECT_TRUE(FolderContent().empty());
  EXPECT_EQ(ResumableBytes(parts, Models()), 0);

  // A whole set is left alone.
  DownloadModelSet(kRepo, parts, Models(), Callbacks());
  DiscardPartialModel(parts, Models());
  EXPECT_EQ(FolderContent().size(), 3u);
  EXPECT_EQ(ResumableBytes(parts, Models()), 0);
}

TEST_F(ModelSetDownload, ASetThatDoesNotFitIsRefusedBeforeAnyByte) {
  // Each part would fit alone; the three together do not.
  fs::create_directories(Models());
  const std::optional<int64_t> available = AvailableBytes(Models());
  ASSERT_TRUE(available.has_value());
  std::vector<THfFile> parts = ServeParts();
  for (THfFile& part : parts) part.SizeBytes = *available / 5 * 3;
  const std::string error = ErrorOf([&] { DownloadModelSet(kRepo, parts, Models(), Callbacks()); });
  EXPECT_EQ(error.rfind("Spazio su disco insufficiente: servono ", 0), 0u) << error;
  EXPECT_TRUE(FHub.Requests().empty());
  EXPECT_TRUE(FolderContent().empty());
}

}  // namespace
