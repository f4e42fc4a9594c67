// The access key's file: made readable by its owner only from its first moment, read back
// as it was written, renewed in one replacement, and a file that is not a plain key file of
// this user's refused without being touched.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/uApiKey.h"
#include "platform/uErrors.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask of the program for one test: the key file's mode must not depend on it.
class TUmaskScope {
 public:
  explicit TUmaskScope(mode_t mask) : FOld(::umask(mask)) {}
  ~TUmaskScope() { ::umask(FOld); }

 private:
  mode_t FOld;
};

class ApiKeyTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string Path = ApiKeyPathFor(Dir / "config.ini");
};

TEST_F(ApiKeyTest, NewKeysAreUrlSafeBase64Of32RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string key = NewApiKey();
    // 32 bytes are 43 characters without the padding.
    ASSERT_EQ(key.size(), 43u) << key;
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << key;
    EXPECT_TRUE(IsUsableApiKey(key));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(ApiKeyTest, TheFileBesideTheSettingsIsTheOwnersAloneWhateverTheUmask) {
  EXPECT_EQ(Path, Dir / "api-key.txt");
  TUmaskScope open(0);
  const std::string key = EnsureApiKey(Path);
  EXPECT_EQ(ModeOf(Path), 0600u);
  EXPECT_EQ(ReadFile(Path), key + "\n");
  // Asked again: the same key, not a new one.
  EXPECT_EQ(EnsureApiKey(Path), key);
  EXPECT_EQ(ReadApiKey(Path), key);

  const std::string renewed = RenewApiKey(Path);
  EXPECT_NE(renewed, key);
  EXPECT_EQ(ReadApiKey(Path), renewed);
  EXPECT_EQ(ModeOf(Path), 0600u);
  EXPECT_FALSE(fs::exists(Path + ".tmp"));
}

TEST_F(ApiKeyTest, NoFileIsNoKeyAndAKeyWrittenByHandIsTaken) {
  EXPECT_EQ(ReadApiKey(Path), std::nullopt);
  WriteFile(Path, "  la-mia-chiave  \r\nseconda\n");
  ::chmod(Path.c_str(), 0600);
  EXPECT_EQ(ReadApiKey(Path), "la-mia-chiave");
}

TEST_F(ApiKeyTest, AFileOthersCouldReadIsClosedToThem) {
  WriteFile(Path, "chiave\n");
  ::chmod(Path.c_str(), 0644);
  EXPECT_EQ(ReadApiKey(Path), "chiave");
  EXPECT_EQ(ModeOf(Path), 0600u);
}

TEST_F(ApiKeyTest, WhatIsNoKeyFileIsRefusedAndLeftAsItIs) {
  struct TCase {
    const char* Name;
    std::function<void(const std::string& path)> Make;
    const char* Says;
  };
  const std::string target = Dir / "altro.txt";
  WriteFile(target, "segreto\n");
  const TCase cases[] = {
      {"empty", [](const std::string& p) { WriteFile(p, "\n"); }, "non contiene una chiave valida"},
      {"blank inside", [](const std::string& p) { WriteFile(p, "a b\n"); },
       "non contiene una chiave valida"},
      {"link", [&](const std::string& p) { fs::create_symlink(target, p); }, "collegamento"},
      {"folder", [](const std::string& p) { fs::create_directory(p); }, "non è un file normale"},
      {"huge", [](const std::string& p) { WriteFile(p, std::string(100 * 1024, 'k')); },
       "troppo grande"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Path);
    c.Make(Path);
    const auto before = Snapshot(Dir.Path());
    EXPECT_NE(ErrorOf([&] { ReadApiKey(Path); }).find(c.Says), std::string::npos)
        << ErrorOf([&] { ReadApiKey(Path); });
    // Nothing is made in its place either: the user decides ("Nuova chiave").
    EXPECT_NE(ErrorOf([&] { EnsureApiKey(Path); }), "(no error)");
    EXPECT_EQ(Snapshot(Dir.Path()), before);
  }
}

TEST_F(ApiKeyTest, ANewKeyReplacesALinkWithoutWritingThroughIt) {
  const std::string target = Dir / "altro.txt";
  WriteFile(target, "non toccare\n");
  fs::create_symlink(target, Path);
  const std::string key = RenewApiKey(Path);
  EXPECT_FALSE(fs::is_symlink(Path));
  EXPECT_EQ(ReadFile(Path), key + "\n");
  EXPECT_EQ(ReadFile(target), "non toccare\n");
}

TEST_F(ApiKeyTest, AKeyThatCannotBeWrittenIsAnErrorInItalian) {
  const std::string inMissingFolder = Dir / "manca/api-key.txt";
  const std::string error = ErrorOf([&] { RenewApiKey(inMissingFolder); });
  EXPECT_EQ(error.rfind("Impossibile salvare la chiave di accesso in " + inMissingFolder, 0), 0u)
      << error;
}

}  // namespace
