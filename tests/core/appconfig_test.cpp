/*
 * Tests for TAppConfig and config.ini. They cover the defaults written when the file is missing, a
 * key-by-key load that reports bad values and keeps the rest, and decimals read with either
 * separator and written with a point. They also cover ModelsFolder stored relative to the program
 * folder, and saves that replace the file through a temporary name, reporting the path on failure.
 * Each test gets a fresh temporary folder whose "prog/" subfolder plays the program folder.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "core/uNumberFormat.h"
#include "platform/uErrors.h"
#include "platform/uPaths.h"
#include "platform/uSignals.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class AppConfigTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string Program = Dir / "prog/";
  // The decimal separator in force for every test is a point; a test can put its own scope inside
  // it, as the separator test does.
  TSeparatorScope Separator{'.'};

  std::string Ini() const { return Program + "config.ini"; }
  // A new config on the program folder, loaded with its reports dropped; it reads back what an
  // earlier save or WriteFile left.
  TAppConfig Loaded() {
    TAppConfig config(Program);
    config.Load();
    return config;
  }
};

TEST_F(AppConfigTest, MissingFileIsWrittenWithDefaults) {
  TAppConfig config(Program);
  config.Load();
  // The whole text is compared, so the order of sections and keys is fixed. Threads defaults to
  // the logical processor count, so that part of the expected text is computed.
  EXPECT_EQ(ReadFile(Ini()),
            "[Paths]\nModelsFolder=models\n"
            "[Backend]\nSelected=cpu\n"
            "[Params]\nContextSize=4096\nThreads=" +
                std::to_string(LogicalProcessorCount()) +
                "\nGpuLayers=0\nBatchSize=512\nTemperature=0.8\nTopK=40\nTopP=0.95\n"
                "Host=127.0.0.1\nPort=8080\nLastModelPath=\n");
  EXPECT_EQ(config.ModelsFolder, Program + "models");
  EXPECT_EQ(config.BinFolder, Program + "bin");
  EXPECT_EQ(config.BackendFolder(), Program + "bin/cpu");
  EXPECT_EQ(config.Threads, LogicalProcessorCount());
}

TEST_F(AppConfigTest, OnlyPresentKeysAreReadAndNothingIsWritten) {
  WriteFile(Ini(), "[Params]\nPort=9000\n");
  TAppConfig config = Loaded();
  TAppConfig defaults(Program);
  EXPECT_EQ(config.Port, 9000);
  EXPECT_EQ(config.ContextSize, defaults.ContextSize);
  EXPECT_EQ(config.Host, "127.0.0.1");
  EXPECT_EQ(config.ModelsFolder, defaults.ModelsFolder);
  // The file still holds only Port: a load from an existing file fills missing fields from the
  // defaults but does not add their keys.
  EXPECT_EQ(ReadFile(Ini()), "[Params]\nPort=9000\n");
}

TEST_F(AppConfigTest, ReadingTable) {
  struct {
    const char* Text;
    TLlamaBackend Backend;
    int32_t ContextSize;
    int32_t Threads;
  } cases[] = {
      {"[Backend]\nSelected=CUDA\n[Params]\nContextSize=0x2000\nThreads=500\n",
       TLlamaBackend::lbCuda, 8192, 500},
      {"[Backend]\nSelected=Vulkan\n[Params]\nContextSize=abc\nThreads=$10\n",
       TLlamaBackend::lbVulkan, 4096, 16},
      {"[Backend]\nSelected=gpu\n[Params]\nContextSize=\n", TLlamaBackend::lbCpu, 4096, -1},
      {"[Backend]\nSelected=\n[Params]\nContextSize=-5\n", TLlamaBackend::lbCpu, 4096, -1},
      {"[Backend]\nSelected=cuda1\n[Params]\nContextSize=99999999999\n", TLlamaBackend::lbCpu, 4096,
       -1},
  };
  // Each case traced: "0x2000" reads as hex, giving 8192, and "$10" gives 16. "abc", "-5", an
  // empty value and 99999999999 (past int32) keep 4096. "gpu", "cuda1" and an empty name fall back
  // to cpu. A Threads of -1 in the table stands for the default.
  for (const auto& c : cases) {
    WriteFile(Ini(), c.Text);
    TAppConfig config = Loaded();
    EXPECT_EQ(config.Backend, c.Backend) << c.Text;
    EXPECT_EQ(config.ContextSize, c.ContextSize) << c.Text;
    EXPECT_EQ(config.Threads, c.Threads < 0 ? LogicalProcessorCount() : c.Threads) << c.Text;
  }
}

TEST_F(AppConfigTest, HostAndLastModelKeepEmptyValues) {
  WriteFile(Ini(), "[Params]\nHost=\nLastModelPath=\n");
  // An empty Host is kept as empty, not replaced by 127.0.0.1.
  EXPECT_EQ(Loaded().Host, "");
  WriteFile(Ini(), "[Params]\nLastModelPath=/m/a b.gguf\n");
  TAppConfig config = Loaded();
  // This file has no Host key, so the default comes back.
  EXPECT_EQ(config.Host, "127.0.0.1");
  EXPECT_EQ(config.LastModelPath, "/m/a b.gguf");
}

TEST_F(AppConfigTest, DecimalsReadWithEitherSeparatorAndWrittenWithAPoint) {
  // A file written under a desktop with a decimal comma, read under one with a point, and
  // the other way round: the values load, nothing is reported.
  for (const char separator : {'.', ','}) {
    SCOPED_TRACE(separator);
    TSeparatorScope scope(separator);
    // One file mixes a comma and a point, and both values load under either separator.
    WriteFile(Ini(), "[Params]\nTemperature=0,7\nTopP=0.5\n");
    TAppConfig config(Program);
    EXPECT_TRUE(config.Load().empty());
    EXPECT_DOUBLE_EQ(config.Temperature, 0.7);
    EXPECT_DOUBLE_EQ(config.TopP, 0.5);
    config.Temperature = 0.25;
    config.Save();
    // Written with a point even while the scope uses a comma.
    EXPECT_NE(ReadFile(Ini()).find("Temperature=0.25\n"), std::string::npos);
    EXPECT_NE(ReadFile(Ini()).find("TopP=0.5\n"), std::string::npos);
    EXPECT_DOUBLE_EQ(Loaded().Temperature, 0.25);
  }
}

TEST_F(AppConfigTest, ModelsFolderRoundTrips) {
  const std::string parent = NormalizePath(Program + "..");
  struct {
    std::string Folder;
    std::string Stored;
  } cases[] = {
      {Program + "models", "models"},
      {Program + "data/models", "data/models"},
      {parent + "/shared/models", parent + "/shared/models"},
      {"/elsewhere/models", "/elsewhere/models"},
      {Program, Program},  // the program folder itself stays absolute
  };
  // Inside the program folder the path is stored relative; anything else, including the program
  // folder itself and a sibling of it, stays absolute. Each case must load back to the same
  // absolute path.
  for (const auto& c : cases) {
    TAppConfig config(Program);
    config.ModelsFolder = c.Folder;
    config.Save();
    EXPECT_NE(ReadFile(Ini()).find("ModelsFolder=" + c.Stored + "\n"), std::string::npos)
        << c.Folder;
    EXPECT_EQ(Loaded().ModelsFolder, c.Folder);
  }
  // A relative value is resolved against the program folder and normalised: "../shared" becomes
  // parent + "/shared".
  WriteFile(Ini(), "[Paths]\nModelsFolder=../shared\n");
  EXPECT_EQ(Loaded().ModelsFolder, parent + "/shared");
  WriteFile(Ini(), "[Paths]\nModelsFolder=\n");
  // An empty value falls back to the default Program + "models".
  EXPECT_EQ(Loaded().ModelsFolder, Program + "models");
}

TEST_F(AppConfigTest, BinFolderIsNeverReadAndRemovedAtSave) {
  WriteFile(Ini(), "[Paths]\nBinFolder=/somewhere\nMine=1\n[Custom]\nA=b\n");
  TAppConfig config = Loaded();
  // BinFolder always follows the program folder; the key in the file is ignored, and the save
  // drops it. Unknown keys and sections are kept.
  EXPECT_EQ(config.BinFolder, Program + "bin");
  config.Save();
  const std::string text = ReadFile(Ini());
  EXPECT_EQ(text.find("BinFolder"), std::string::npos);
  EXPECT_NE(text.find("Mine=1\n"), std::string::npos);
  EXPECT_NE(text.find("[Custom]\nA=b\n"), std::string::npos);
}

// Each key is read on its own: a bad one keeps its field and is reported, the others
// load, and the load itself writes nothing.
TEST_F(AppConfigTest, BadValuesAreReportedOneByOneAndTheRestLoads) {
  const std::string text =
      "[Paths]\nModelsFolder=/a\x01z\n[Backend]\nSelected=vulkan\n"
      "[Params]\nContextSize=abc\nThreads=-2147483648\nGpuLayers=-2\nBatchSize=0\n"
      "Temperature=-1\nTopK=7\nTopP=1.5\nHost=example\nPort=70000\nLastModelPath=/m.gguf\n";
  WriteFile(Ini(), text);
  TAppConfig config(Program);
  const TAppConfig defaults(Program);
  // The reports follow the order of the keys in the file, and each names the value the field
  // keeps. The path report has its own wording. Threads=-2147483648 (the int32 minimum) is
  // refused, while TopK=7 and Host=example are taken.
  EXPECT_EQ(config.Load(), (std::vector<std::string>{
                               "Invalid characters in path",
                               "Valore non valido in config.ini: ContextSize=abc (resta 4096).",
                               "Valore non valido in config.ini: Threads=-2147483648 (resta " +
                                   std::to_string(defaults.Threads) + ").",
                               "Valore non valido in config.ini: GpuLayers=-2 (resta 0).",
                               "Valore non valido in config.ini: BatchSize=0 (resta 512).",
                               "Valore non valido in config.ini: Temperature=-1 (resta 0.8).",
                               "Valore non valido in config.ini: TopP=1.5 (resta 0.95).",
                               "Valore non valido in config.ini: Port=70000 (resta 8080).",
                           }));
  EXPECT_EQ(config.ModelsFolder, defaults.ModelsFolder);
  EXPECT_EQ(config.Backend, TLlamaBackend::lbVulkan);
  EXPECT_EQ(config.TopK, 7);
  EXPECT_EQ(config.Host, "example");
  EXPECT_EQ(config.Port, 8080);
  EXPECT_EQ(config.LastModelPath, "/m.gguf");
  // Even with bad values, the load wrote nothing back.
  EXPECT_EQ(ReadFile(Ini()), text);

  // Values at the edges of what each setting can mean are taken without a word.
  WriteFile(Ini(), "[Params]\nContextSize=0\nThreads=500\nPort=65535\nTopP=1\nTemperature=0\n");
  // The same object is loaded again. ContextSize=0, TopP=1, Temperature=0 and Port=65535 are all
  // accepted.
  EXPECT_EQ(config.Load(), std::vector<std::string>{});
  EXPECT_EQ(config.Threads, 500);
  EXPECT_EQ(config.Port, 65535);
}

TEST_F(AppConfigTest, FailedSaveReportsThePathAndKeepsTheOldFile) {
  TAppConfig config = Loaded();
  const std::string before = ReadFile(Ini());
  // A full disk: the replacement file cannot be written.
  const std::string error = RunUnderFileSizeLimit(16, [&config] {
    // With a 16-byte file size limit, a write past it would raise SIGXFSZ and end the process.
    // With the signal ignored, the write fails with EFBIG instead, which reads "File too large".
    IgnoreFileSizeSignal();
    config.Port = 1234;
    return ErrorOf([&config] { config.Save(); });
  });
  EXPECT_EQ(error, "Impossibile salvare le impostazioni in " + Ini() + ": File too large.");
  EXPECT_EQ(ReadFile(Ini()), before);
  // symlink_status, so even a dangling link left under the temporary name would count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Ini() + ".tmp")));

  if (geteuid() != 0) {  // root writes into read-only folders
    // A folder without write permission: the temporary file cannot be made, so the save throws and
    // config.ini stays as it was. The mode is put back before the file is read again.
    chmod(Program.c_str(), 0555);
    EXPECT_THROW(config.Save(), EAppError);
    chmod(Program.c_str(), 0755);
    EXPECT_EQ(ReadFile(Ini()), before);
  }
}

// A link under the temporary name (left there, or put there by someone) is replaced by
// the new file, never written through.
TEST_F(AppConfigTest, ALinkUnderTheTemporaryNameIsNotFollowed) {
  TAppConfig config = Loaded();
  WriteFile(Dir / "victim.txt", "not the settings");
  // The temporary name is a link to an unrelated file before the save.
  fs::create_symlink(Dir / "victim.txt", Ini() + ".tmp");
  config.Port = 1234;
  config.Save();
  EXPECT_EQ(ReadFile(Dir / "victim.txt"), "not the settings");
  // The result is a regular file, not the link that stood under the temporary name.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Ini())));
  EXPECT_EQ(Loaded().Port, 1234);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Ini() + ".tmp")));
}

// config.ini kept elsewhere through a link is written there and stays a link; a link
// that leads nowhere is reported and left as it is, by a save and by a load alike.
TEST_F(AppConfigTest, ALinkedSettingsFileIsWrittenThroughAndADanglingOneIsReported) {
  const std::string target = Dir / "elsewhere/config.ini";
  WriteFile(target, "[Params]\nPort=9000\n");
  fs::create_directories(Program);
  // config.ini itself is a link to a file in another folder.
  fs::create_symlink(target, Ini());
  TAppConfig config = Loaded();
  EXPECT_EQ(config.Port, 9000);
  config.Port = 9001;
  config.Save();
  EXPECT_TRUE(fs::is_symlink(Ini()));
  EXPECT_NE(ReadFile(target).find("Port=9001\n"), std::string::npos);

  // Removing the target leaves config.ini a link to nothing.
  fs::remove_all(Dir / "elsewhere");
  const std::string expected = "Impossibile salvare le impostazioni in " + Ini() +
                               ": è un collegamento a \"" + target + "\", che non esiste.";
  EXPECT_EQ(ErrorOf([&config] { config.Save(); }), expected);
  TAppConfig again(Program);
  // The load gives the very same message as the save, and Port keeps its default of 8080.
  EXPECT_EQ(ErrorOf([&again] { again.Load(); }), expected);
  EXPECT_EQ(again.Port, 8080);
  EXPECT_TRUE(fs::is_symlink(Ini()));
  EXPECT_EQ(fs::read_symlink(Ini()), target);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Ini() + ".tmp")));
}

// Renaming over config.ini needs only the folder's permission: a file its owner made
// read-only is still left as it is, and the save says so.
TEST_F(AppConfigTest, ReadOnlyFileIsNotReplaced) {
  TAppConfig config = Loaded();
  const std::string before = ReadFile(Ini());
  ASSERT_EQ(::chmod(Ini().c_str(), 0444), 0);
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);  // reachable by the child
  // The save runs in a child as an ordinary user, so a root run cannot write over the 0444 file.
  const std::string error = RunAsOrdinaryUser(
      [&config] {
        config.Port = 1234;
        return ErrorOf([&config] { config.Save(); });
      },
      {Program, Ini()});
  // The file's own read-only mode is reported as "Permission denied", the file keeps mode 0444 and
  // its text, and no temporary file is left.
  EXPECT_EQ(error, "Impossibile salvare le impostazioni in " + Ini() + ": Permission denied.");
  EXPECT_EQ(ReadFile(Ini()), before);
  struct stat st {};
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_FALSE(fs::exists(Ini() + ".tmp"));
}

TEST_F(AppConfigTest, LoadThatCannotCreateTheFileFailsWithDefaults) {
  // A plain file stands where the program folder would be, so the missing config.ini can be
  // neither found nor created.
  WriteFile(Dir / "blocker", "a file where the program folder should be");
  TAppConfig config(Dir / "blocker/");
  EXPECT_THROW(config.Load(), EAppError);
  // The throw leaves the fields at their defaults.
  EXPECT_EQ(config.Port, 8080);
}

TEST(Backend, TextForms) {
  EXPECT_EQ(BackendToStr(TLlamaBackend::lbCpu), "cpu");
  EXPECT_EQ(BackendToStr(TLlamaBackend::lbCuda), "cuda");
  EXPECT_EQ(BackendToStr(TLlamaBackend::lbVulkan), "vulkan");
  // Any value outside the enum is written as "cpu".
  EXPECT_EQ(BackendToStr(static_cast<TLlamaBackend>(7)), "cpu");
  EXPECT_EQ(StrToBackend("CuDa"), TLlamaBackend::lbCuda);
  EXPECT_EQ(StrToBackend("VULKAN"), TLlamaBackend::lbVulkan);
  // Parsing ignores letter case but not spaces; any other text is cpu.
  for (const char* text : {"", "cpu", " cuda", "cuda ", "gpu", "vulkan1"})
    EXPECT_EQ(StrToBackend(text), TLlamaBackend::lbCpu) << text;
}

}  // namespace
