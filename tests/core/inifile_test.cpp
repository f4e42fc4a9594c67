/*
 * Tests the INI file reader and writer. Section and key names match without regard to case, while
 * values are trimmed but otherwise kept as written, including any '='. Updates change lines in
 * place, keep lines the code does not know and append new sections at the end. UpdateFile replaces
 * the file in a way that leaves the old one after a failed write and keeps a symlink and its
 * permissions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/uIniFile.h"
#include "platform/uSignals.h"
#include "support/TestSupport.h"

namespace {

TEST(IniFile, ReadsNamesWithoutRegardToCaseAndValuesRaw) {
  TTempDir dir;
  WriteFile(dir / "a.ini",
            "; comment\r\n[Params]\r\nHost =  127.0.0.1 \r\nEmpty=\r\nUrl=http://x/?a=b\r\n");
  TIniFile ini(dir / "a.ini");
  EXPECT_EQ(ini.ReadValue("params", "HOST").value(), "127.0.0.1");
  EXPECT_EQ(ini.ReadValue("Params", "Empty").value(), "");
  EXPECT_EQ(ini.ReadValue("Params", "Url").value(), "http://x/?a=b");
  EXPECT_FALSE(ini.ReadValue("Params", "Port"));
  EXPECT_FALSE(ini.ReadValue("Other", "Host"));
}

// However many byte order marks open the file, or CRs end a line (found by fuzzing),
// load, save and load read the same.
TEST(IniFile, ByteOrderMarksAndLineEndsRoundTrip) {
  TTempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  for (const std::string& marks : {bom, bom + bom, bom + bom + bom}) {
    // Line ends are mixed in one file: CR CR LF after the section and the last key, plain LF after
    // the first key.
    WriteFile(dir / "a.ini", marks + "[Params]\r\r\nPort=9000\nMine=x\r\r\n");
    TIniFile first(dir / "a.ini");
    EXPECT_EQ(first.ReadValue("Params", "Port").value_or("none"), "9000") << marks.size();
    first.WriteString("Params", "Host", "h");
    first.UpdateFile();
    TIniFile second(dir / "a.ini");
    EXPECT_EQ(second.ReadValue("Params", "Port").value_or("none"), "9000") << marks.size();
    // Reloading what was written must give the same text as the object that wrote it, whatever
    // number of marks opened the file.
    EXPECT_EQ(second.Text(), first.Text()) << marks.size();
  }
}

TEST(IniFile, UpdatesInPlaceAndKeepsUnknownLines) {
  TTempDir dir;
  WriteFile(dir / "a.ini", "; mine\n[Paths]\nmodelsfolder=old\nCustom=1\n\n[Extra]\nKeep=yes\n");
  TIniFile ini(dir / "a.ini");
  ini.WriteString("Paths", "ModelsFolder", "new");
  ini.WriteString("Paths", "BinFolder", "x");
  ini.WriteString("Params", "Port", "9000");
  // BinFolder is added and then deleted by a lower-case name, so it leaves no line; the existing
  // modelsfolder keeps its spelling and position, and the new Params section goes at the end.
  ini.DeleteKey("Paths", "binfolder");
  ini.UpdateFile();
  EXPECT_EQ(
      ReadFile(dir / "a.ini"),
      "; mine\n[Paths]\nmodelsfolder=new\nCustom=1\n\n[Extra]\nKeep=yes\n[Params]\nPort=9000\n");
}

TEST(IniFile, FailedWriteLeavesTheOldFile) {
  TTempDir dir;
  WriteFile(dir / "a.ini", "[S]\nK=old\n");
  // The replacement cannot be written whole, as on a full disk.
  TIniFile ini(dir / "a.ini");
  ini.WriteString("S", "K", "new");
  // A file size limit of 4 makes the replacement fail partway. The signal that limit raises is
  // ignored, so the failure comes back as a runtime_error from UpdateFile.
  const std::string outcome = RunUnderFileSizeLimit(4, [&ini] {
    IgnoreFileSizeSignal();
    try {
      ini.UpdateFile();
    } catch (const std::runtime_error&) {
      return std::string("failed");
    }
    return std::string("written");
  });
  EXPECT_EQ(outcome, "failed");
  EXPECT_EQ(ReadFile(dir / "a.ini"), "[S]\nK=old\n");
  // The temporary file beside the target must not be left behind after the failure.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.ini.tmp"));
}

TEST(IniFile, ReplacingKeepsPermissionsAndLinks) {
  TTempDir dir;
  WriteFile(dir / "real/a.ini", "[S]\nK=old\n");
  ASSERT_EQ(::chmod((dir / "real/a.ini").c_str(), 0600), 0);
  // Writing through the link must update its target rather than replace the link with a regular
  // file.
  std::filesystem::create_symlink(dir / "real/a.ini", dir / "link.ini");
  TIniFile ini(dir / "link.ini");
  ini.WriteString("S", "K", "new");
  ini.UpdateFile();
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ini"));
  EXPECT_EQ(ReadFile(dir / "real/a.ini"), "[S]\nK=new\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real/a.ini").c_str(), &st), 0);
  // The mode 0600 set before the update must survive the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
