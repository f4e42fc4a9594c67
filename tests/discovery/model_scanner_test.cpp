/*
 * Checks two functions. ScanModels walks a models folder and returns each file ending in ".gguf"
 * with its name, full path and size. FormatSizeMB turns a size in MiB into display text. Each scan
 * test builds a tree under a TTempDir with WriteFile, sparse files or symlinks, then compares what
 * ScanModels returns. Most tests sort the results first, so order does not matter. The walk-order
 * test instead compares against ExpectedWalk, which lists the tree itself through std::filesystem.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "discovery/uModelScanner.h"
#include "platform/uPaths.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// truncate grows the empty file to the wanted length without writing any bytes. That lets the 70
// GiB case exist without using 70 GiB of disk.
void MakeSparseFile(const std::string& path, off_t size) {
  WriteFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// symlink stores the target text unchanged, so a relative target such as ".." resolves from the
// folder that holds the link.
void MakeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

std::vector<std::string> Names(const std::vector<TModelInfo>& models) {
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m.Name);
  return names;
}

std::vector<std::string> FullPaths(const std::vector<TModelInfo>& models) {
  std::vector<std::string> paths;
  for (const auto& m : models) paths.push_back(m.FullPath);
  return paths;
}

// Takes its argument by value and returns the sorted copy. Tests use it where only the set of
// results matters, not their order.
std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// The walk order the scan must give, worked out independently: the file system's listing
// order, a subfolder's files where the subfolder comes.
void ExpectedWalk(const std::string& folder, const std::string& shown,
                  std::vector<std::string>& paths) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    std::string shownPath = PathJoin(shown, name);
    // is_directory follows links, so the is_symlink check is what keeps linked folders from being
    // walked.
    if (entry.is_directory() && !entry.is_symlink()) {
      ExpectedWalk(entry.path().string(), shownPath, paths);
    } else if (entry.is_regular_file() && name.size() >= 5) {
      std::string ext = name.substr(name.size() - 5);
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      if (ext == ".gguf") paths.push_back(shownPath);
    }
  }
}

// An empty path, a missing path, a path to a file and an empty folder all give an empty result.
TEST(ScanModelsTest, MissingFolderOrEmptyTextGivesNothing) {
  TTempDir dir;
  WriteFile(dir / "a.gguf", "x");
  EXPECT_TRUE(ScanModels("").empty());
  EXPECT_TRUE(ScanModels(dir / "missing").empty());
  EXPECT_TRUE(ScanModels(dir / "a.gguf").empty());  // a file is no folder
  ::mkdir((dir / "empty").c_str(), 0755);
  EXPECT_TRUE(ScanModels(dir / "empty").empty());
}

TEST(ScanModelsTest, MaskIgnoresCaseAndCoversTheWholeName) {
  TTempDir dir;
  // Only the last five characters are compared, and without regard to case. "c.gguf.part" ends in
  // ".part" and "fgguf" has no dot, so both are dropped. ".hidden.gguf" is kept.
  for (const char* name : {"a.gguf", "B.GGUF", "c.gguf.part", "d.GgUf", "e.gguf.tmp", "fgguf",
                           "readme.txt", ".hidden.gguf"})
    WriteFile(dir / name, "x");
  auto models = ScanModels(dir.Path());
  EXPECT_EQ(Sorted(Names(models)),
            (std::vector<std::string>{".hidden.gguf", "B.GGUF", "a.gguf", "d.GgUf"}));
  for (const auto& m : models) EXPECT_EQ(m.FullPath, dir / m.Name);
}

TEST(ScanModelsTest, SubfoldersAppearInFullPathOnly) {
  TTempDir dir;
  WriteFile(dir / "org/repo/model-Q4_K_M.gguf", "x");
  WriteFile(dir / "org/model-Q4_K_M.gguf", "x");
  WriteFile(dir / ".cache/model-Q4_K_M.gguf", "x");  // hidden folders are walked too
  WriteFile(dir / "top.gguf", "x");

  // The folder exactly as passed: with and without a trailing delimiter, with a "." in it.
  std::string noSlash = dir.Path().substr(0, dir.Path().size() - 1);
  // Full paths must begin with the folder text exactly as passed. "/./org/.." is kept as written,
  // not normalized, which is why the expected paths are built with PathJoin(folder, ...).
  for (const std::string& folder : {dir.Path(), noSlash, noSlash + "/./org/.."}) {
    SCOPED_TRACE(folder);
    auto models = ScanModels(folder);
    EXPECT_EQ(Sorted(FullPaths(models)),
              Sorted({PathJoin(folder, "org/repo/model-Q4_K_M.gguf"),
                      PathJoin(folder, "org/model-Q4_K_M.gguf"),
                      PathJoin(folder, ".cache/model-Q4_K_M.gguf"), PathJoin(folder, "top.gguf")}));
    // Name is only the last path component, even for files found in subfolders.
    for (const auto& m : models) EXPECT_EQ(m.Name, ExtractFileName(m.FullPath));
  }
}

TEST(ScanModelsTest, WalkIsDepthFirstInListingOrder) {
  TTempDir dir;
  // Enough entries that the listing order is not the creation order on hashed folders.
  for (int i = 0; i < 6; ++i) {
    std::string sub = dir / ("dir" + std::to_string(i));
    for (int j = 0; j < 4; ++j) WriteFile(PathJoin(sub, "m" + std::to_string(j) + ".gguf"), "x");
    WriteFile(PathJoin(sub, "deeper/n.gguf"), "x");
    WriteFile(dir / ("file" + std::to_string(i) + ".gguf"), "x");
  }
  std::vector<std::string> expected;
  ExpectedWalk(dir.Path(), dir.Path(), expected);
  ASSERT_EQ(expected.size(), 36u);
  // This comparison is not sorted, so the scan must match ExpectedWalk's depth-first listing order
  // exactly.
  EXPECT_EQ(FullPaths(ScanModels(dir.Path())), expected);
}

TEST(ScanModelsTest, SizesAreWholeMiB) {
  TTempDir dir;
  struct TCase {
    const char* Name;
    off_t Bytes;
    int64_t SizeMB;
  };
  // SizeMB is the byte count divided by 1048576, rounded down. So 1048575 gives 0 and 2097151
  // gives 1. The big case is 75161927685 bytes, which needs more than 32 bits.
  const TCase cases[] = {
      {"empty.gguf", 0, 0},
      {"under.gguf", 1048575, 0},
      {"one.gguf", 1048576, 1},
      {"almost-two.gguf", 2 * 1048576 - 1, 1},
      {"big.gguf", off_t{70} * 1024 * 1048576 + 5, 70 * 1024},  // beyond 32 bits
  };
  for (const auto& c : cases) MakeSparseFile(dir / c.Name, c.Bytes);
  auto models = ScanModels(dir.Path());
  ASSERT_EQ(models.size(), std::size(cases));
  for (const auto& c : cases) {
    auto it = std::find_if(models.begin(), models.end(),
                           [&](const TModelInfo& m) { return m.Name == c.Name; });
    ASSERT_NE(it, models.end()) << c.Name;
    EXPECT_EQ(it->SizeMB, c.SizeMB) << c.Name;
  }
}

TEST(ScanModelsTest, DuplicateNamesAndModelLikeFolders) {
  TTempDir dir;
  WriteFile(dir / "a/model.gguf", "x");
  WriteFile(dir / "b/model.gguf", "x");
  WriteFile(dir / "x.gguf/inner.gguf", "x");  // a folder matching the mask is walked, not listed
  auto models = ScanModels(dir.Path());
  EXPECT_EQ(Sorted(FullPaths(models)),
            Sorted({dir / "a/model.gguf", dir / "b/model.gguf", dir / "x.gguf/inner.gguf"}));
}

TEST(ScanModelsTest, LinksToFilesCountLinksToFoldersAreNotFollowed) {
  TTempDir dir;
  WriteFile(dir / "store/real.gguf", "x");
  // The target has a ".bin" name and sits outside the scanned folder. It is listed only through
  // its ".gguf" link, with the target's size of 3 MiB.
  MakeSparseFile(dir / "outside/big.bin", 3 * 1048576);
  MakeLink(dir / "outside/big.bin",
           dir / "store/linked.gguf");                     // a link to a file is listed like a file
  // A link to a missing target is not a regular file, so it is left out.
  MakeLink(dir / "nowhere", dir / "store/dangling.gguf");  // a dangling link is no file
  // Both folder links here would lead back into the tree if they were followed.
  MakeLink(dir / "store", dir / "store/loop");             // a loop back to its own folder
  MakeLink("..", dir / "store/up");                        // and one to the parent
  MakeLink(dir / "outside",
           dir / "store/folder-link.gguf");  // a link to a folder matching the mask

  auto models = ScanModels(dir / "store");
  EXPECT_EQ(Sorted(FullPaths(models)),
            Sorted({dir / "store/real.gguf", dir / "store/linked.gguf"}));
  for (const auto& m : models) {
    if (m.Name == "linked.gguf") {
      EXPECT_EQ(m.SizeMB, 3);  // the size of the file it leads to
    }
  }

  // The models folder itself may be a link.
  MakeLink(dir / "store", dir / "models");
  EXPECT_EQ(Sorted(FullPaths(ScanModels(dir / "models"))),
            Sorted({dir / "models/real.gguf", dir / "models/linked.gguf"}));
}

TEST(ScanModelsTest, UnreadableSubfolderContributesNothing) {
  TTempDir dir;
  WriteFile(dir / "open/a.gguf", "x");
  WriteFile(dir / "locked/b.gguf", "x");
  WriteFile(dir / "z.gguf", "x");
  // Mode 0 makes "locked" unlistable for the ordinary user that runs the scan below.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  // Scanned as an ordinary user: permissions do not stop root from reading.
  const std::string found = RunAsOrdinaryUser(
      [&dir] {
        std::string lines;
        for (const auto& path : Sorted(FullPaths(ScanModels(dir.Path())))) lines += path + "\n";
        return lines;
      },
      {dir.Path(), dir / "open", dir / "open/a.gguf", dir / "locked", dir / "locked/b.gguf",
       dir / "z.gguf"});
  ::chmod((dir / "locked").c_str(), 0755);
  // z.gguf is still found, so the unreadable folder adds nothing but the scan carries on past it.
  EXPECT_EQ(found, dir / "open/a.gguf" + "\n" + dir / "z.gguf" + "\n");
}

TEST(FormatSizeMBTest, MegabytesBelowOneGigabyteElseTwoDecimals) {
  struct TCase {
    int64_t SizeMB;
    const char* Point;
    const char* Comma;
  };
  // Below 1024 the value is printed as whole MB. From 1024 up it is divided by 1024 and shown with
  // two decimals. So 1152 gives 1.125, rounded to 1.13, and 4500 gives 4.394…, shown as 4.39.
  const TCase cases[] = {
      {0, "0 MB", "0 MB"},
      {512, "512 MB", "512 MB"},
      {1023, "1023 MB", "1023 MB"},
      {-5, "-5 MB", "-5 MB"},
      {1024, "1.00 GB", "1,00 GB"},
      {1152, "1.13 GB", "1,13 GB"},  // 1.125: the half goes up
      {1536, "1.50 GB", "1,50 GB"},
      {4500, "4.39 GB", "4,39 GB"},
      {1048576, "1024.00 GB", "1024,00 GB"},  // no thousands separator
  };
  for (const auto& c : cases) {
    {
      // Each brace block ends its separator scope before the next one begins, so the comma case is
      // not run under the point setting.
      TSeparatorScope point('.');
      EXPECT_EQ(FormatSizeMB(c.SizeMB), c.Point);
    }
    {
      TSeparatorScope comma(',');
      EXPECT_EQ(FormatSizeMB(c.SizeMB), c.Comma);
    }
  }
}

}  // namespace
