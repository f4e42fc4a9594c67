#include <gtest/gtest.h>
#include <filesystem>

#include "core/uIniFile.h"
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

TEST(IniFile, UpdatesInPlaceAndKeepsUnknownLines) {
  TTempDir dir;
  WriteFile(dir / "a.ini",
            "; mine\n[Paths]\nmodelsfolder=old\nCustom=1\n\n[Extra]\nKeep=yes\n");
  TIniFile ini(dir / "a.ini");
  ini.WriteString("Paths", "ModelsFolder", "new");
  ini.WriteString("Paths", "BinFolder", "x");
  ini.WriteString("Params", "Port", "9000");
  ini.DeleteKey("Paths", "binfolder");
  ini.UpdateFile();
  EXPECT_EQ(ReadFile(dir / "a.ini"),
            "; mine\n[Paths]\nmodelsfolder=new\nCustom=1\n\n[Extra]\nKeep=yes\n[Params]\nPort=9000\n");
}

TEST(IniFile, FailedWriteLeavesTheOldFile) {
  TTempDir dir;
  WriteFile(dir / "a.ini", "[S]\nK=old\n");
  // The replacement lands on a full disk.
  std::filesystem::create_symlink("/dev/full", dir / "a.ini.tmp");
  TIniFile ini(dir / "a.ini");
  ini.WriteString("S", "K", "new");
  EXPECT_THROW(ini.UpdateFile(), std::runtime_error);
  EXPECT_EQ(ReadFile(dir / "a.ini"), "[S]\nK=old\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.ini.tmp"));
}

}  // namespace
