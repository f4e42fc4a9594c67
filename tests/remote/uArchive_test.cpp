/*
 * Checks ExtractZip against archives built on the spot by WriteArchive. The parameterised fixture
 * runs each TEST_P once for zip and once for tar.gz, each in a fresh temporary folder, with the
 * archive file named after the format. The tests cover extracted contents, stripping of a single
 * top folder, refusal of entries or links that resolve outside the destination, write failures,
 * truncated or damaged archives, and entry kinds other than files, folders and links. TreeOf turns
 * a result into a set of relative paths, so a whole tree is compared in one expectation.
 */
#include "remote/uArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fakes/lib/ArchiveBuilder.h"
#include "platform/uErrors.h"
#include "platform/uSignals.h"
#include "remote/uDownloadFile.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using TKind = TArchiveItem::TKind;

// Only Zip gets the ".zip" name; every other format given here, TarGz, gets ".tar.gz".
std::string ArchiveName(TArchiveFormat format) {
  return format == TArchiveFormat::Zip ? "archive.zip" : "archive.tar.gz";
}

// Every path under `root`, relative, with "/" after folders.
std::set<std::string> TreeOf(const fs::path& root) {
  std::set<std::string> tree;
  // A destination never created gives an empty set, so a case refused at its first entry still
  // compares cleanly.
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = entry.path().lexically_relative(root).string();
    // The iterator does not descend into linked folders, but is_directory follows the link, so the
    // is_symlink check keeps a link to a folder as a plain name: "self", not "self/".
    if (entry.is_directory() && !entry.is_symlink()) rel += '/';
    tree.insert(rel);
  }
  return tree;
}

// Bytes that do not compress, so deflate and gzip really work on them.
std::string GeneratedBodyForTest(std::size_t size = 300 * 1024) {
  std::string bytes(size, '\0');
  // Fixed seed, so every run builds the same bytes.
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    // Only the top byte is kept, because the low bits of this kind of generator repeat with short
    // periods and would compress.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

bool IsExecutable(const fs::path& path) {
  struct stat st {};
  // Only the owner's execute bit is checked, and stat follows links, so a link to an executable
  // also counts.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// What llama.cpp's Linux builds look like: one top folder, an executable, shared
// libraries with their version links.
std::vector<TArchiveItem> EngineItems() {
  return {
      TArchiveItem::Folder("llama-b7100/"),
      TArchiveItem::File("llama-b7100/llama-server", "#!server", 0755),
      TArchiveItem::File("llama-b7100/libggml.so.0.9.4", "ggml library", 0644),
      TArchiveItem::Symlink("llama-b7100/libggml.so.0", "libggml.so.0.9.4"),
      TArchiveItem::Symlink("llama-b7100/libggml.so", "libggml.so.0"),
      TArchiveItem::File("llama-b7100/LICENSE", "MIT"),
      TArchiveItem::File("llama-b7100/docs/readme.txt", "docs"),
  };
}

class ExtractZipFormats : public ::testing::TestWithParam<TArchiveFormat> {
 protected:
  TTempDir FDir;
  // Members are initialised in declaration order, so FDir exists before FArchive is built from it;
  // swapping the two declarations would read an unconstructed folder.
  std::string FArchive = FDir / ArchiveName(GetParam());
};

TEST_P(ExtractZipFormats, StoredAndDeflatedEntriesIntoAMissingFolderTwice) {
  auto big = TArchiveItem::File("bin/big.dat", GeneratedBodyForTest());
  auto stored = TArchiveItem::File("bin/stored.txt", "kept as it is");
  // A stored entry alongside the deflated big.dat makes both decoding paths run in one archive.
  stored.Stored = true;
  WriteArchive(FArchive, GetParam(),
               {TArchiveItem::File("top.txt", "top"), stored, big,
                TArchiveItem::File("empty.txt", ""), TArchiveItem::Folder("only-a-folder/")});
  // Neither "a" nor "a/b" exists yet, so ExtractZip must create the whole chain of parents.
  const std::string dest = FDir / "a/b/dest";
  for (int round = 0; round < 2; ++round) {
    ExtractZip(FArchive, dest);
    EXPECT_EQ(ReadFile(dest + "/top.txt"), "top");
    EXPECT_EQ(ReadFile(dest + "/bin/stored.txt"), "kept as it is");
    EXPECT_EQ(ReadFile(dest + "/bin/big.dat"), big.Content);
    EXPECT_EQ(ReadFile(dest + "/empty.txt"), "");
    EXPECT_TRUE(fs::is_directory(dest + "/only-a-folder"));
    // The second round overwrites what the first wrote.
    WriteFile(dest + "/bin/stored.txt", "changed by hand, and longer than before");
  }
}

TEST_P(ExtractZipFormats, TopFolderKeptUnlessStripped) {
  WriteArchive(FArchive, GetParam(), EngineItems());
  const std::string kept = FDir / "kept";
  ExtractZip(FArchive, kept);
  EXPECT_EQ(TreeOf(kept),
            (std::set<std::string>{"llama-b7100/", "llama-b7100/llama-server",
                                   "llama-b7100/libggml.so.0.9.4", "llama-b7100/libggml.so.0",
                                   "llama-b7100/libggml.so", "llama-b7100/LICENSE",
                                   "llama-b7100/docs/", "llama-b7100/docs/readme.txt"}));

  const fs::path engine = FDir / "bin/cpu";
  // With the option set, the single top folder "llama-b7100/" is dropped and its content lands
  // directly in bin/cpu.
  ExtractZip(FArchive, engine.string(), TExtractOptions{true});
  EXPECT_EQ(TreeOf(engine),
            (std::set<std::string>{"llama-server", "libggml.so.0.9.4", "libggml.so.0", "libggml.so",
                                   "LICENSE", "docs/", "docs/readme.txt"}));
  EXPECT_TRUE(IsExecutable(engine / "llama-server"));
  EXPECT_FALSE(IsExecutable(engine / "LICENSE"));
  EXPECT_TRUE(fs::is_symlink(engine / "libggml.so"));
  EXPECT_EQ(fs::read_symlink(engine / "libggml.so"), "libggml.so.0");
  EXPECT_EQ(fs::read_symlink(engine / "libggml.so.0"), "libggml.so.0.9.4");
  // Reading goes libggml.so, then libggml.so.0, then libggml.so.0.9.4, so the content proves both
  // links resolve.
  EXPECT_EQ(ReadFile((engine / "libggml.so").string()), "ggml library");
  // Installing again over the same folder (links already there) works.
  ExtractZip(FArchive, engine.string(), TExtractOptions{true});
  EXPECT_EQ(ReadFile((engine / "libggml.so").string()), "ggml library");
}

TEST_P(ExtractZipFormats, NothingIsStrippedWithoutASingleTopFolder) {
  struct TCase {
    const char* Name;
    std::vector<TArchiveItem> Items;
    std::set<std::string> Tree;
  };
  // None of these has exactly one top folder, so even with stripping requested each tree comes out
  // as stored.
  const TCase cases[] = {
      {"a file beside the folder",
       {TArchiveItem::File("top/a", "a"), TArchiveItem::File("README", "r")},
       {"top/", "top/a", "README"}},
      {"two folders",
       {TArchiveItem::File("one/a", "a"), TArchiveItem::File("two/b", "b")},
       {"one/", "one/a", "two/", "two/b"}},
      {"a flat archive", {TArchiveItem::File("llama-server", "s", 0755)}, {"llama-server"}},
  };
  for (const auto& c : cases) {
    TTempDir dir;
    const std::string archive = dir / ArchiveName(GetParam());
    WriteArchive(archive, GetParam(), c.Items);
    ExtractZip(archive, dir / "dest", TExtractOptions{true});
    EXPECT_EQ(TreeOf(dir / "dest"), c.Tree) << c.Name;
  }
}

TEST_P(ExtractZipFormats, EntriesLeavingTheDestinationAreRefused) {
  struct TCase {
    const char* Name;
    std::vector<TArchiveItem> Items;
  };
  const std::string outside = FDir / "outside";
  // Each case must make the whole extraction fail, however harmless the entries before the bad one
  // are.
  std::vector<TCase> cases = {
      {"parent folder",
       {TArchiveItem::File("ok.txt", "ok"), TArchiveItem::File("../evil.txt", "x")}},
      {"deep parent", {TArchiveItem::File("sub/../../evil.txt", "x")}},
      {"absolute path", {TArchiveItem::File(outside + "/abs.txt", "x")}},
      {"link leading out",
       {TArchiveItem::Symlink("link", "../outside"), TArchiveItem::File("link/evil.txt", "x")}},
      {"link to an absolute path",
       {TArchiveItem::Symlink("link", outside), TArchiveItem::File("link/evil.txt", "x")}},
      {"link climbing out from a folder",
       {TArchiveItem::Symlink("a/b/link", "../../../outside/victim.txt")}},
      // Each link alone stays inside; followed through the one before, the second
      // leads to the destination's parent.
      {"link through an earlier link",
       {TArchiveItem::Symlink("x", "."), TArchiveItem::Symlink("y", "x/..")}},
      // The same, with the link it passes through made only afterwards.
      {"link through a later link",
       {TArchiveItem::Symlink("y", "z/.."), TArchiveItem::Symlink("z", ".")}},
      {"link through an earlier link in a folder",
       {TArchiveItem::Symlink("a/x", "."), TArchiveItem::Symlink("a/y", "x/../..")}},
  };
  // These cases need hard links or a stripped top folder; "top/link" resolves to "../top/a" after
  // stripping, which leaves the destination.
  if (GetParam() == TArchiveFormat::TarGz) {
    // Zip has no hard links.
    cases.push_back({"hard link out", {TArchiveItem::Hardlink("hard", "../outside/victim.txt")}});
    // A second name for a link that stays inside where it is, but not from the top.
    cases.push_back(
        {"hard link to a link",
         {TArchiveItem::Symlink("a/b/up", "../.."), TArchiveItem::Hardlink("h", "a/b/up")}});
    // A stripped top folder does not make "../" inside it safe.
    cases.push_back(
        {"link out of the stripped folder",
         {TArchiveItem::File("top/a", "a"), TArchiveItem::Symlink("top/link", "../top/a")}});
  }
  for (const auto& c : cases) {
    // Resetting both folders per case keeps one case's leftovers from hiding or causing another's
    // failure.
    fs::remove_all(FDir / "dest");
    fs::remove_all(outside);
    WriteFile(outside + "/victim.txt", "untouched");
    WriteArchive(FArchive, GetParam(), c.Items);
    try {
      // Reaching ADD_FAILURE means the extraction returned instead of throwing.
      ExtractZip(FArchive, FDir / "dest", TExtractOptions{true});
      ADD_FAILURE() << c.Name << ": extracted";
    } catch (const EAppError& e) {
      // Only the phrase reporting a path outside the destination folder is matched, so the rest of
      // the message may name the entry.
      EXPECT_NE(std::string(e.what()).find("fuori dalla cartella di destinazione"),
                std::string::npos)
          << c.Name << ": " << e.what();
    }
    EXPECT_EQ(TreeOf(outside), (std::set<std::string>{"victim.txt"})) << c.Name;
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "untouched") << c.Name;
    EXPECT_FALSE(fs::exists(FDir / "evil.txt")) << c.Name;
    // What may stay: entries before the refused one, and links leading inside.
    const std::set<std::string> allowed = {"ok.txt", "top/", "a",   "a/",    "a/b/",
                                           "x",      "z",    "a/x", "a/b/up"};
    for (const auto& path : TreeOf(FDir / "dest"))
      EXPECT_TRUE(allowed.count(path)) << c.Name << ": " << path;
  }
}

TEST_P(ExtractZipFormats, LinksInsideTheDestinationAreKept) {
  WriteArchive(
      FArchive, GetParam(),
      {TArchiveItem::File("lib/real.so", "lib"),
       TArchiveItem::Symlink("bin/lib.so", "../lib/real.so"), TArchiveItem::Symlink("self", ".")});
  ExtractZip(FArchive, FDir / "dest");
  EXPECT_EQ(ReadFile(FDir / "dest/bin/lib.so"), "lib");
  EXPECT_TRUE(fs::is_symlink(FDir / "dest/self"));
}

// A write that fails (here: the file-size limit, as a full disk would) stops the
// extraction with a message instead of completing the file with zeros.
TEST_P(ExtractZipFormats, AFailedWriteFailsTheExtraction) {
  WriteArchive(FArchive, GetParam(), {TArchiveItem::File("bin/big.dat", GeneratedBodyForTest())});
  const std::string dest = FDir / "dest";
  // 64 KiB is well below the 300 KiB entry. Ignoring the file-size signal makes the over-limit
  // write return an error instead of ending the process.
  const std::string outcome = RunUnderFileSizeLimit(64 * 1024, [&] {
    IgnoreFileSizeSignal();
    return ErrorOf([&] { ExtractZip(FArchive, dest); });
  });
  EXPECT_EQ(outcome,
            "Impossibile estrarre bin/big.dat: superata la dimensione massima consentita per un "
            "file. Installazione non completata.");
}

INSTANTIATE_TEST_SUITE_P(Formats, ExtractZipFormats,
                         ::testing::Values(TArchiveFormat::Zip, TArchiveFormat::TarGz),
                         [](const auto& info) {
                           return info.param == TArchiveFormat::Zip ? std::string("Zip")
                                                                    : std::string("TarGz");
                         });

TEST(ExtractZip, MissingOrDamagedArchiveRaises) {
  TTempDir dir;
  EXPECT_THROW(ExtractZip(dir / "none.zip", dir / "dest"), EAppError);
  WriteFile(dir / "junk.zip", std::string(5000, 'x'));
  EXPECT_THROW(ExtractZip(dir / "junk.zip", dir / "dest"), EAppError);
  // A tar.gz cut in the middle.
  std::vector<TArchiveItem> items{TArchiveItem::File("a.bin", std::string(200000, 'a')),
                                  TArchiveItem::File("b.bin", std::string(200000, 'b'))};
  // Incompressible bytes make a.bin most of the compressed stream, so halving the file cuts inside
  // its data rather than after it.
  items[0].Content = GeneratedBodyForTest();
  WriteArchive(dir / "whole.tar.gz", TArchiveFormat::TarGz, items);
  const std::string whole = ReadFile(dir / "whole.tar.gz");
  WriteFile(dir / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  EXPECT_THROW(ExtractZip(dir / "cut.tar.gz", dir / "dest2"), EAppError);
}

// A tar cut exactly between two entries reads as a shorter, valid-looking archive; only
// the missing end marker tells.
TEST(ExtractZip, TarCutBetweenEntriesRaises) {
  TTempDir dir;
  WriteArchive(dir / "whole.tar", TArchiveFormat::Tar,
               {TArchiveItem::File("a.txt", std::string(512, 'a')),
                TArchiveItem::File("b.txt", std::string(512, 'b'))});
  const std::string whole = ReadFile(dir / "whole.tar");
  // A 512-byte header and one 512-byte data block per entry, then an end marker of two zero
  // blocks: 2 + 2 + 2 = 6 blocks.
  ASSERT_EQ(whole.size(), 6u * 512);  // two headers, two data blocks, the end marker
  ExtractZip(dir / "whole.tar", dir / "whole");
  EXPECT_EQ(ReadFile(dir / "whole/b.txt"), std::string(512, 'b'));

  // 1024 bytes are exactly a.txt's header and data. The plain tar and the gzip-wrapped copy must
  // both be caught by the missing end marker.
  WriteFile(dir / "cut.tar", whole.substr(0, 1024));
  WriteGzip(dir / "cut.tar.gz", whole.substr(0, 1024));
  for (const std::string name : {"cut.tar", "cut.tar.gz"})
    EXPECT_EQ(ErrorOf([&] { ExtractZip(dir / name, dir / "dest"); }),
              "Archivio incompleto (troncato): " + dir / name)
        << name;
}

// Pipes and device nodes are never made, whoever runs the extraction.
TEST(ExtractZip, EntriesOtherThanFilesFoldersAndLinksAreRefused) {
  // Zip cannot hold them; tar can.
  TTempDir dir;
  const std::string archive = dir / "special.tar.gz";
  // Each kind rewrites the same archive path, so every round extracts a single special entry after
  // ok.txt.
  for (const auto kind : {TKind::Fifo, TKind::CharDevice, TKind::BlockDevice}) {
    WriteArchive(archive, TArchiveFormat::TarGz,
                 {TArchiveItem::File("ok.txt", "ok"), TArchiveItem::Special(kind, "node")});
    const std::string dest = dir / "dest";
    EXPECT_EQ(ErrorOf([&] { ExtractZip(archive, dest); }),
              "L'archivio contiene una voce di tipo non ammesso (né file, né cartella, né "
              "collegamento): \"node\". Estrazione interrotta.");
    std::error_code error;
    // symlink_status does not follow links and the error_code form does not throw, so this also
    // rules out a dangling link named "node".
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/node", error))) << static_cast<int>(kind);
  }
}

}  // namespace
