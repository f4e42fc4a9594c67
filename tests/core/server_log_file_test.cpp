/*
 * Tests the per-run server log. TServerLogFile takes a folder, a count of runs to keep and a
 * source of time stamps, and each BeginRun opens a new file named from the stamp. Write adds a
 * line, Flush pushes lines to disk, and EndRun closes the file. A new BeginRun also ends the run
 * before it. ServerLogFiles lists the run logs in time order. A taken name gets a -2, -3 suffix
 * and is never reused, older runs beyond the keep count are deleted while unrelated files stay,
 * and a folder that cannot be made is reported through BeginRun and Error.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "core/uServerLogFile.h"
#include "platform/uPaths.h"
#include "support/TestSupport.h"

namespace {

using TPaths = std::vector<std::string>;

// A clock for the file names that the test moves on by hand.
struct TFakeStamps {
  // Every stamp asked for returns this value until a test changes it.
  std::string Next = "20261213-035500";
  TServerLogFile::TStampSource Source() {
    // Captures this, so the fixture must outlive any log that holds the source.
    return [this] { return Next; };
  }
};

// FLogs is declared after FDir because its initialiser uses FDir.
class ServerLogFileTest : public ::testing::Test {
 protected:
  TTempDir FDir;
  std::string FLogs = FDir / "logs";
  TFakeStamps FStamps;

  std::string LogPath(const std::string& name) const { return PathJoin(FLogs, name); }
};

TEST_F(ServerLogFileTest, EveryLineOfARunReachesItsFile) {
  // 10 is the number of run logs kept.
  TServerLogFile log(FLogs, 10, FStamps.Source());
  // No path exists before the first run.
  EXPECT_EQ(log.Path(), "");
  ASSERT_TRUE(log.BeginRun()) << log.Error();
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(log.Path(), LogPath("server-20261213-035500.log"));
  log.Write("Comando: \"/srv/llama-server\" -m \"/m/x.gguf\"");
  // An empty line still writes its newline.
  log.Write("");
  log.Write("è UTF-8");
  log.Flush();
  // Flushed lines are on disk while the run goes on.
  EXPECT_EQ(ReadFile(log.Path()), "Comando: \"/srv/llama-server\" -m \"/m/x.gguf\"\n\nè UTF-8\n");
  log.Write("last");
  log.EndRun();
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(ReadFile(LogPath("server-20261213-035500.log")),
            "Comando: \"/srv/llama-server\" -m \"/m/x.gguf\"\n\nè UTF-8\nlast\n");
  EXPECT_EQ(log.Error(), "");
  // Lines outside a run go nowhere, and nothing breaks.
  log.Write("after the end");
  EXPECT_EQ(ServerLogFiles(FLogs).size(), 1u);
}

// BeginRun while a run is open starts the next file. The same stamp three times gives the plain
// name, then -2, then -3, and each file holds only its own line.
TEST_F(ServerLogFileTest, RunsInTheSameSecondGetTheirOwnFiles) {
  TServerLogFile log(FLogs, 10, FStamps.Source());
  for (const char* line : {"one", "two", "three"}) {
    ASSERT_TRUE(log.BeginRun());
    log.Write(line);
  }
  log.EndRun();
  const TPaths expected = {LogPath("server-20261213-035500.log"),
                           LogPath("server-20261213-035500-2.log"),
                           LogPath("server-20261213-035500-3.log")};
  EXPECT_EQ(ServerLogFiles(FLogs), expected);
  EXPECT_EQ(ReadFile(expected[0]), "one\n");
  EXPECT_EQ(ReadFile(expected[2]), "three\n");
}

// With a keep count of 3 and five runs, the two oldest, which share the 035500 stamp, are deleted
// as newer runs begin. notes.txt and server-latest.log do not fit the stamp pattern and survive.
TEST_F(ServerLogFileTest, OnlyTheNewestRunsAreKept) {
  // Other files in the folder are not the log's to remove.
  WriteFile(LogPath("notes.txt"), "mine");
  WriteFile(LogPath("server-latest.log"), "not a run log");
  TServerLogFile log(FLogs, 3, FStamps.Source());
  const char* stamps[] = {"20261213-035500", "20261213-035500", "20261213-035501",
                          "20261213-040000", "20261214-000000"};
  for (const char* stamp : stamps) {
    FStamps.Next = stamp;
    ASSERT_TRUE(log.BeginRun());
    log.Write(stamp);
  }
  log.EndRun();
  const TPaths expected = {LogPath("server-20261213-035501.log"),
                           LogPath("server-20261213-040000.log"),
                           LogPath("server-20261214-000000.log")};
  EXPECT_EQ(ServerLogFiles(FLogs), expected);
  EXPECT_EQ(ReadFile(LogPath("notes.txt")), "mine");
  EXPECT_EQ(ReadFile(LogPath("server-latest.log")), "not a run log");
}

// The listing orders by stamp and then by the numeric suffix, with the plain name before any
// suffix.
TEST_F(ServerLogFileTest, OrderIsByTimeNotByName) {
  // "-10" sorts before "-2" as text, and "-2" before the plain name.
  for (const char* name : {"server-20261213-035500-10.log", "server-20261213-035500.log",
                           "server-20261213-035500-2.log", "server-20261212-235959.log"})
    WriteFile(LogPath(name), "x");
  const TPaths expected = {
      LogPath("server-20261212-235959.log"), LogPath("server-20261213-035500.log"),
      LogPath("server-20261213-035500-2.log"), LogPath("server-20261213-035500-10.log")};
  EXPECT_EQ(ServerLogFiles(FLogs), expected);
}

// A plain file where the folder should be makes creation fail. BeginRun returns false, nothing
// opens, Error holds the reason, and a later Write is dropped without failing.
TEST_F(ServerLogFileTest, AFolderThatCannotBeMadeIsReported) {
  WriteFile(FDir / "blocked", "a file where the folder should be");
  TServerLogFile log(FDir / "blocked", 10, FStamps.Source());
  EXPECT_FALSE(log.BeginRun());
  EXPECT_FALSE(log.IsOpen());
  EXPECT_NE(log.Error().find("Impossibile creare la cartella dei log"), std::string::npos);
  log.Write("dropped");
}

TEST_F(ServerLogFileTest, AnExistingFileIsNeverWrittenInto) {
  // Left by another instance of the program, or by a clock set back.
  WriteFile(LogPath("server-20261213-035500.log"), "older run\n");
  TServerLogFile log(FLogs, 10, FStamps.Source());
  ASSERT_TRUE(log.BeginRun());
  // The taken name is skipped rather than appended to or truncated.
  EXPECT_EQ(log.Path(), LogPath("server-20261213-035500-2.log"));
  log.Write("new run");
  log.EndRun();
  EXPECT_EQ(ReadFile(LogPath("server-20261213-035500.log")), "older run\n");
  EXPECT_EQ(ReadFile(log.Path()), "new run\n");
}

// tm_year counts from 1900 and tm_mon from 0, so both fields are offset before formatting, and
// every part of the stamp is zero-padded.
TEST(ServerLogStamp, FormatOfTheNames) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 0;
  time.tm_mday = 2;
  time.tm_hour = 3;
  time.tm_min = 4;
  time.tm_sec = 5;
  EXPECT_EQ(LogStamp(time), "20260102-030405");
  // The real clock can only be checked for shape.
  EXPECT_TRUE(std::regex_match(LocalTimeStamp(), std::regex("[0-9]{8}-[0-9]{6}")));
}

}  // namespace

// The fourth argument caps the file at 4096 bytes, and 1000 lines of about 50 bytes go far past
// it. The limits allow 100 bytes over the cap for the note and require at least 1024 bytes kept,
// so trimming may not just empty the file.
TEST_F(ServerLogFileTest, ARunPastTheCapKeepsItsNewestOutput) {
  // Output without end: the file stays bounded, starts at a whole line after a note, and
  // ends with the newest line.
  TServerLogFile log(FLogs, 10, FStamps.Source(), 4096);
  ASSERT_TRUE(log.BeginRun());
  for (int i = 0; i < 1000; ++i)
    log.Write("riga " + std::to_string(i) + " " + std::string(40, 'x'));
  log.EndRun();
  EXPECT_TRUE(log.Error().empty()) << log.Error();
  const std::string text = ReadFile(log.Path());
  EXPECT_LE(text.size(), 4096u + 100u);
  EXPECT_GE(text.size(), 1024u);
  // rfind from position 0 checks that the text starts with the note.
  EXPECT_EQ(text.rfind("(righe precedenti tolte", 0), 0u);
  // The note ends at the first newline, and what follows must begin a whole line, not a cut one.
  const std::size_t firstLine = text.find('\n') + 1;
  EXPECT_EQ(text.compare(firstLine, 5, "riga "), 0);
  EXPECT_NE(text.find("riga 999 " + std::string(40, 'x') + "\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("riga 999 " + std::string(40, 'x') + "\n"));
  // Only the run's file is left: no temporary beside it.
  EXPECT_EQ(ServerLogFiles(FLogs).size(), 1u);
  EXPECT_FALSE(FileExists(log.Path() + ".tmp"));
}
