/*
 * Tests the engine record, a small file in a backend folder holding a release tag, asset name,
 * SHA-256 digest, version line and install time. The tests check that WriteEngineRecord and
 * ReadEngineRecord round-trip a record, that a second write replaces the record whole, and that
 * links under the record's own or temporary name are replaced rather than followed. They also
 * check that missing or malformed bodies read back as no record. The last cases cover the helpers
 * that build the installed-backend label and the update line shown to the user. Each case uses its
 * own TTempDir, so no state carries between cases.
 */
#include "remote/uEngineRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/TestSupport.h"

namespace {

// The digest is 64 'a' characters, the length of a SHA-256 digest written in hex.
const TEngineRecord kRecord{"b7319", "llama-b7319-bin-ubuntu-vulkan-x64.tar.gz",
                            std::string(64, 'a'), "version: 7319 (1a2b3c4)",
                            "2026-12-13T04:15:00Z"};

// Equality over the five fields the tests fill in; a field added to TEngineRecord is not compared
// unless it is listed here.
bool SameRecord(const TEngineRecord& a, const TEngineRecord& b) {
  return a.Tag == b.Tag && a.AssetName == b.AssetName && a.Sha256 == b.Sha256 &&
         a.VersionLine == b.VersionLine && a.InstalledAt == b.InstalledAt;
}

TEST(EngineRecord, WrittenThenReadBackAndReplacedWhole) {
  TTempDir dir;
  WriteEngineRecord(dir.Path(), kRecord);
  auto read = ReadEngineRecord(dir.Path());
  ASSERT_TRUE(read);
  EXPECT_TRUE(SameRecord(*read, kRecord));

  TEngineRecord newer = kRecord;
  newer.Tag = "b7400";
  // An emptied VersionLine must read back empty, which shows the second write replaced the whole
  // record instead of merging it with the first.
  newer.VersionLine.clear();
  WriteEngineRecord(dir.Path(), newer);
  read = ReadEngineRecord(dir.Path());
  ASSERT_TRUE(read);
  EXPECT_TRUE(SameRecord(*read, newer));
  // Only the record itself: no temporary file stays beside it.
  int files = 0;
  // Every entry is counted; exactly one means the temporary file used during the write was renamed
  // onto the record name, not left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// An archive can leave links under the record's names; writing the record replaces
// them and never writes where they lead.
TEST(EngineRecord, LinksUnderTheRecordsNamesAreReplacedNotFollowed) {
  // The name the test expects the writer to use for its temporary file beside the record.
  const std::string temporary = std::string(kEngineRecordFile) + ".tmp";
  struct TCase {
    const char* Name;
    std::string LinkName;
    bool Dangling;
  };
  // Two links sit under the temporary name, one reaching a real file and one reaching nothing, and
  // one link sits under the record name itself.
  const TCase cases[] = {
      {"temporary name onto another file", temporary, false},
      {"temporary name leading nowhere", temporary, true},
      {"record onto another file", kEngineRecordFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    // The victim lives in a sibling backend folder, and the link in cpu/ reaches it through the
    // relative path ../vulkan/llama-server.
    const std::string victim = dir / "vulkan/llama-server";
    // In the dangling case the victim is never created, so the later check that it still does not
    // exist proves the write did not create a file through the link.
    if (!c.Dangling) WriteFile(victim, "another backend's server");
    std::filesystem::create_directories(dir / "cpu");
    std::filesystem::create_symlink("../vulkan/llama-server", dir / ("cpu/" + c.LinkName));

    WriteEngineRecord(dir / "cpu", kRecord);
    const auto read = ReadEngineRecord(dir / "cpu");
    ASSERT_TRUE(read);
    EXPECT_TRUE(SameRecord(*read, kRecord));
    // symlink_status inspects the entry itself, so this fails if the record name is still a link,
    // even one that leads to a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(
        std::filesystem::symlink_status(dir / ("cpu/" + std::string(kEngineRecordFile)))));
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(dir / ("cpu/" + temporary))));
    if (c.Dangling)
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
    else
      EXPECT_EQ(ReadFile(victim), "another backend's server");
  }
}

TEST(EngineRecord, AMissingOrDamagedRecordIsNone) {
  // The bodies are: empty, truncated JSON, an array, null, an object without a tag, an empty tag,
  // and bytes that are not valid UTF-8; each must read as no record.
  const char* bodies[] = {
      "", "{", "[]", "null", "{\"asset\":\"x.tar.gz\"}", "{\"tag\":\"\"}", "\xff\xfe garbage"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    TTempDir dir;
    WriteFile(dir / kEngineRecordFile, body);
    EXPECT_FALSE(ReadEngineRecord(dir.Path()));
  }
  TTempDir empty;
  EXPECT_FALSE(ReadEngineRecord(empty.Path()));
  // A folder that does not exist also reads as no record rather than raising an error.
  EXPECT_FALSE(ReadEngineRecord(empty / "no-such-folder"));
}

TEST(EngineRecord, WritingIntoAMissingFolderFailsWithAMessage) {
  TTempDir dir;
  // The write does not create the missing folder; it raises an error whose text contains this
  // phrase.
  EXPECT_NE(
      ErrorOf([&] { WriteEngineRecord(dir / "missing", kRecord); }).find("Impossibile scrivere"),
      std::string::npos);
}

TEST(EngineRecord, TheTimestampIsUtcIso8601) {
  // The pattern requires a four-digit year, two-digit fields, a literal T and a trailing Z, so
  // fractional seconds or a numeric offset would fail the match.
  EXPECT_TRUE(
      std::regex_match(CurrentUtcTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(EngineRecord, TheLabelNamesTheBuild) {
  // A version as parsed from the server: build number, commit, and the raw line.
  const TEngineVersion byHand{4748, "c392e5094", "version: 4748 (c392e5094)"};
  // When a record is present, its tag is shown and the parsed version passed alongside is ignored.
  EXPECT_EQ(InstalledBackendText("Vulkan", "/opt/t/bin/vulkan", kRecord, byHand),
            "Backend \"Vulkan\" installato (b7319) in: /opt/t/bin/vulkan");
  // Without a record, the label falls back to the build number and commit of the parsed version.
  EXPECT_EQ(InstalledBackendText("CUDA (NVIDIA)", "/opt/t/bin/cuda", std::nullopt, byHand),
            "Backend \"CUDA (NVIDIA)\" installato (build 4748, c392e5094) in: /opt/t/bin/cuda");
  // With neither a record nor a parsed version, the label says the version is unknown.
  EXPECT_EQ(InstalledBackendText("CPU", "/opt/t/bin/cpu", std::nullopt),
            "Backend \"CPU\" installato (versione sconosciuta) in: /opt/t/bin/cpu");
}

TEST(EngineRecord, TheUpdateLineComparesBuilds) {
  // Copies kRecord with only the tag changed, wrapped as the optional that UpdateLine takes.
  auto record = [](const std::string& tag) {
    TEngineRecord r = kRecord;
    r.Tag = tag;
    return std::optional<TEngineRecord>(r);
  };
  struct TCase {
    bool Installed;
    std::optional<TEngineRecord> Record;
    const char* Available;
    const char* Line;
  };
  // b999 against b1000 shows the tags are compared as numbers: compared as strings, "b999" sorts
  // after "b1000" because '9' > '1', and the install would wrongly count as current. Tags that are
  // not b-numbers, such as v1.2, count as current only when they are equal.
  const TCase cases[] = {
      {true, record("b7300"), "b7319", "Installata: b7300 — Disponibile: b7319"},
      {true, record("b7319"), "b7319", "Installata: b7319 — aggiornata"},
      // The newest release may lack the backend's archive: a newer build stays current.
      {true, record("b7321"), "b7319", "Installata: b7321 — aggiornata"},
      {true, record("b999"), "b1000", "Installata: b999 — Disponibile: b1000"},
      {true, record("v1.2"), "v1.2", "Installata: v1.2 — aggiornata"},
      {true, record("v1.2"), "b7319", "Installata: v1.2 — Disponibile: b7319"},
      {true, std::nullopt, "b7319", "Installata: versione sconosciuta — Disponibile: b7319"},
      {false, std::nullopt, "b7319", "Non installata — Disponibile: b7319"},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateLine(c.Installed, c.Record, c.Available), c.Line);
}

}  // namespace
