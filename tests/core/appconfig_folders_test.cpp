// Where settings, engines and models go: beside the program when its folder is writable,
// the user's XDG folders when it is not.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/uAppConfig.h"
#include "platform/uPaths.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable for the scope's life.
class TEnvScope {
 public:
  TEnvScope(const char* name, const std::optional<std::string>& value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~TEnvScope() {
    if (FOld)
      setenv(FName, FOld->c_str(), 1);
    else
      unsetenv(FName);
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

bool IsEmptyFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_empty(path, ec) && !ec;
}

class DataFoldersTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string Program = Dir / "prog/";
  std::string Home = Dir / "home/";
  TSeparatorScope Separator{'.'};

  void SetUp() override {
    fs::create_directories(Program);
    fs::create_directories(Home);
  }
  void TearDown() override { fs::permissions(Program, fs::perms::owner_all); }
};

TEST_F(DataFoldersTest, WritableProgramFolderKeepsEverythingBesideTheProgram) {
  const TDataFolders folders = ChooseDataFolders(Program);
  EXPECT_TRUE(folders.Portable);
  EXPECT_EQ(folders.ConfigFolder, Program);
  EXPECT_EQ(folders.DataFolder, Program);
  // The probe leaves nothing behind.
  EXPECT_TRUE(IsEmptyFolder(Program));

  TAppConfig config(folders);
  EXPECT_EQ(config.IniPath(), Program + "config.ini");
  EXPECT_EQ(config.ModelsFolder, Program + "models");
  EXPECT_EQ(config.BackendFolder(), Program + "bin/cpu");
}

TEST_F(DataFoldersTest, MissingProgramFolderIsNotWritable) {
  EXPECT_FALSE(IsFolderWritable(Dir / "missing/"));
  EXPECT_FALSE(IsFolderWritable(""));
}

// Installed under /usr: the user's folders even for root, who could write there.
TEST_F(DataFoldersTest, InstalledProgramUsesTheUserFolders) {
  TEnvScope config("XDG_CONFIG_HOME", Home + "config");
  TEnvScope data("XDG_DATA_HOME", Home + "data");
  for (const char* folder : {"/usr/bin/", "/usr/local/bin/"}) {
    const TDataFolders folders = ChooseDataFolders(folder);
    EXPECT_FALSE(folders.Portable) << folder;
    EXPECT_EQ(folders.ConfigFolder, Home + "config/tovimere/") << folder;
    EXPECT_EQ(folders.DataFolder, Home + "data/tovimere/") << folder;
  }
}

// The XDG variables count only when they hold an absolute path.
TEST_F(DataFoldersTest, UserFoldersFollowTheXdgRules) {
  struct TCase {
    std::optional<std::string> Config, Data, Home;
    std::string WantConfig, WantData;
  };
  const TCase cases[] = {
      {"/x/cfg", "/x/data/", "/h", "/x/cfg/", "/x/data/"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/", "/h/.local/share/"},
      {"", "", "/h/", "/h/.config/", "/h/.local/share/"},
      {"relative/cfg", "relative/data", "/h", "/h/.config/", "/h/.local/share/"},
  };
  for (const auto& c : cases) {
    TEnvScope config("XDG_CONFIG_HOME", c.Config);
    TEnvScope data("XDG_DATA_HOME", c.Data);
    TEnvScope home("HOME", c.Home);
    EXPECT_EQ(UserConfigHome(), c.WantConfig) << c.Config.value_or("(unset)");
    EXPECT_EQ(UserDataHome(), c.WantData) << c.Data.value_or("(unset)");
  }
}

// Installed system-wide or copied read-only: the settings go to the user's folders and
// survive a restart; the program folder is never written.
TEST_F(DataFoldersTest, ReadOnlyProgramFolderUsesTheUserFoldersAcrossARestart) {
  // The child (as "nobody" under root) may pass through the temporary folder and owns
  // its home.
  fs::permissions(Dir.Path(), fs::perms::owner_all | fs::perms::group_exec |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::others_read);
  fs::permissions(Program, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  const std::string configHome = Home + "config/";
  const std::string dataHome = Home + "data/";

  const std::string outcome = RunAsOrdinaryUser(
      [&] {
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        EXPECT_FALSE(IsFolderWritable(Program));
        {
          const TDataFolders folders = ChooseDataFolders(Program);
          EXPECT_FALSE(folders.Portable);
          EXPECT_EQ(folders.ConfigFolder, configHome + "tovimere/");
          EXPECT_EQ(folders.DataFolder, dataHome + "tovimere/");
          TAppConfig config(folders);
          config.Load();
          EXPECT_EQ(config.ModelsFolder, dataHome + "tovimere/models");
          EXPECT_EQ(config.BackendFolder(), dataHome + "tovimere/bin/cpu");
          config.Port = 9123;
          config.ContextSize = 8192;
          config.ModelsFolder = dataHome + "tovimere/models/chat";
          config.Save();
        }
        // A new start: the choice made afresh, the settings read back.
        TAppConfig again(ChooseDataFolders(Program));
        again.Load();
        EXPECT_EQ(again.IniPath(), configHome + "tovimere/config.ini");
        EXPECT_EQ(again.Port, 9123);
        EXPECT_EQ(again.ContextSize, 8192);
        EXPECT_EQ(again.ModelsFolder, dataHome + "tovimere/models/chat");
        return ::testing::Test::HasFailure() ? "failed" : "ok";
      },
      {Home});
  EXPECT_EQ(outcome, "ok");
  EXPECT_TRUE(FileExists(configHome + "tovimere/config.ini"));
  // Stored relative to the data folder, so the whole folder can move.
  EXPECT_NE(ReadFile(configHome + "tovimere/config.ini").find("ModelsFolder=models/chat\n"),
            std::string::npos);
  EXPECT_TRUE(IsEmptyFolder(Program));
}

}  // namespace
