/*
 * Checks the model library built from a folder of GGUF files. Covered are name stems and projector
 * detection, LoadModelLibrary grouping split sets into one entry, pairing vision projectors with
 * models in the same folder, and building row text. Also covered are the THeaderCache that avoids
 * rereading unchanged files, deletion planning with all-or-nothing deletion, and the
 * already-downloaded check. Helpers write a TGgufWriter header and extend the file with
 * resize_file, so large sizes cost little disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "discovery/uModelLibrary.h"
#include "platform/uPaths.h"
#include "support/GgufWriter.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;
const std::string kDash = " \u2014 ";

// The header of a text model as a converter writes it.
std::string ModelHeader(const std::string& generalName = "Modello", uint32_t fileType = 15) {
  // Writes general type model, file type 15 by default (shown as Q4_K_M), an 8B size label,
  // context 131072 and 32 blocks; callers vary only the name and file type.
  return TGgufWriter()
      .Text("general.architecture", "llama")
      .Text("general.type", "model")
      .Text("general.name", generalName)
      .Text("general.size_label", "8B")
      .U32("general.file_type", fileType)
      .U32("llama.context_length", 131072)
      .U32("llama.block_count", 32)
      .Bytes();
}

// A vision projector's header: its own architecture, the model's name.
std::string ProjectorHeader(const std::string& generalName = "Modello") {
  // Writes general type mmproj with the clip architecture; its name is what pairs it by header.
  return TGgufWriter()
      .Text("general.architecture", "clip")
      .Text("general.type", "mmproj")
      .Text("general.name", generalName)
      .U32("general.file_type", 1)
      .Bytes();
}

// A later part of a split set carries the split keys only.
std::string PartHeader(int index, int count) {
  // split.no is zero-based, so part 2 of 3 is written as index 1.
  return TGgufWriter()
      .Integer("split.no", TGgufWriter::Uint16, index)
      .Integer("split.count", TGgufWriter::Uint16, count)
      .Bytes();
}

// The header at the start, the rest a hole: sizes cost no disk.
void WriteModel(const std::string& path, const std::string& header, int64_t size = 0) {
  WriteFile(path, header);
  // Only grows the file: a size at or below the header length leaves just the header.
  if (size > static_cast<int64_t>(header.size())) fs::resize_file(path, size);
}

std::string Relative(const TTempDir& dir, const std::string& path) {
  // Strips the temporary folder prefix, an rfind at position 0 being a starts-with test, so
  // expected rows do not depend on where the folder lives.
  return path.rfind(dir.Path(), 0) == 0 ? path.substr(dir.Path().size()) : path;
}

// One line per entry: "name", "[non avviabile]" when it cannot start, "+ projector".
std::vector<std::string> Summary(const TTempDir& dir, const TModelLibrary& library) {
  std::vector<std::string> lines;
  for (const TLibraryEntry& entry : library.Entries) {
    std::string line = entry.Name;
    if (!entry.CanStart) line += " [non avviabile]";
    if (!entry.ProjectorPath.empty()) line += " + " + Relative(dir, entry.ProjectorPath);
    lines.push_back(line);
  }
  return lines;
}

// Returns a pointer into library.Entries that is valid only while that library is alive, or null
// if no entry has the name.
const TLibraryEntry* Find(const TModelLibrary& library, const std::string& name) {
  for (const TLibraryEntry& entry : library.Entries)
    if (entry.Name == name) return &entry;
  return nullptr;
}

// ---- Names ----------------------------------------------------------------------------

TEST(ModelLibraryNames, Stems) {
  // Stems are lowercased and lose the extension, any folder, the quantisation or precision tag,
  // the split suffix and the mmproj marker. Underscores and dots become hyphens.
  const std::pair<std::string, std::string> cases[] = {
      {"foo-Q4_K_M.gguf", "foo"},
      {"mmproj-foo-f16.gguf", "foo"},
      {"foo.mmproj.gguf", "foo"},
      {"foo-mmproj-BF16.gguf", "foo"},
      {"Foo_Bar.Q8_0.gguf", "foo-bar"},
      {"google_gemma-3-4b-it-IQ3_XS.gguf", "google-gemma-3-4b-it"},
      {"mmproj-google_gemma-3-4b-it-f16.gguf", "google-gemma-3-4b-it"},
      {"Big-Q4_K_M-00001-of-00003.gguf", "big"},
      {"sub/dir/x-q8_0.GGUF", "x"},
      {"qwen2.5-7b-instruct-q4_k_m.gguf", "qwen2-5-7b-instruct"},
      {"model-7b.gguf", "model-7b"},  // a size is part of the stem, not a precision
      {"mmproj-F16.gguf", ""},        // nothing but a precision: matches no model by name
      {"mmproj-model-f16.gguf", "model"},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(ModelStem(name), stem) << name;
}

TEST(ModelLibraryNames, ProjectorNames) {
  // mmproj counts only as a whole token of the file name, bounded by the start, the end, a hyphen,
  // a dot or an underscore. A folder with that name does not count.
  const std::pair<std::string, bool> cases[] = {
      {"mmproj-foo-f16.gguf", true}, {"MMPROJ-foo.gguf", true},   {"foo.mmproj.gguf", true},
      {"foo-mmproj-f16.gguf", true}, {"sub/mmproj-x.gguf", true}, {"foo_mmproj.gguf", true},
      {"foommproj.gguf", false},     {"mmprojx/foo.gguf", false}, {"llama-8b.gguf", false},
  };
  for (const auto& [name, projector] : cases)
    EXPECT_EQ(IsProjectorFileName(name), projector) << name;
}

// ---- The list ---------------------------------------------------------------------------

class ModelLibraryTest : public ::testing::Test {
 protected:
  // Each Load reuses FCache, so later loads in a test may take headers from earlier ones.
  TModelLibrary Load() { return LoadModelLibrary(FDir.Path(), FCache); }
  std::string Path(const std::string& relative) const { return FDir / relative; }

  TTempDir FDir;
  THeaderCache FCache;
};

TEST_F(ModelLibraryTest, RowsWithFactsFromTheHeader) {
  TSeparatorScope comma(',');
  // The header says file type 15 while the name says Q2_K; the row follows the header.
  WriteModel(Path("Mix-8x7B-Q2_K.gguf"), ModelHeader(), 7373 * kMiB);
  // A version this reader does not know: the header cannot be read, the file may be a model.
  WriteModel(Path("Llama-3-8B-Instruct-Q5_K_M.gguf"), std::string("GGUF\x09\0\0\0", 8), 5 * kMiB);

  const TModelLibrary library = Load();
  ASSERT_EQ(library.Entries.size(), 2u);
  // Sorted by name, letter case aside.
  const TLibraryEntry& guessed = library.Entries[0];
  const TLibraryEntry& read = library.Entries[1];

  // 7373 MiB is 7,20 GB; the row joins name, size, quantisation, size label and context with
  // kDash.
  EXPECT_EQ(read.RowText, "Mix-8x7B-Q2_K.gguf" + kDash + "7,20 GB" + kDash + "Q4_K_M" + kDash +
                              "8B" + kDash + "ctx 131072");
  ASSERT_TRUE(read.Header.has_value());
  EXPECT_EQ(read.Header->BlockCount, 32u);
  EXPECT_TRUE(read.HeaderError.empty());
  EXPECT_EQ(read.ModelPath, Path("Mix-8x7B-Q2_K.gguf"));
  EXPECT_EQ(read.Files, std::vector<std::string>{Path("Mix-8x7B-Q2_K.gguf")});
  EXPECT_EQ(read.TotalSize, 7373 * kMiB);
  EXPECT_TRUE(read.CanStart);

  // An unreadable header: the facts come from the name, and say so.
  EXPECT_FALSE(guessed.Header.has_value());
  // The reason the header failed is kept even though the entry stays startable.
  EXPECT_FALSE(guessed.HeaderError.empty());
  EXPECT_EQ(guessed.RowText, "Llama-3-8B-Instruct-Q5_K_M.gguf" + kDash + "5 MB" + kDash + "Q5_K_M" +
                                 kDash + "8B (stima dal nome del file)");
  EXPECT_TRUE(guessed.CanStart);
}

TEST_F(ModelLibraryTest, SplitSetIsOneEntryAsItsFirstPart) {
  TSeparatorScope comma(',');
  // Part 1 carries the full header and parts 2 and 3 only split keys. The parts live in a
  // subfolder, and the entry name keeps that relative path.
  for (int part = 1; part <= 3; ++part) {
    const std::string header = part == 1 ? ModelHeader() : PartHeader(part - 1, 3);
    WriteModel(Path("sub/Big-Q4_K_M-0000" + std::to_string(part) + "-of-00003.gguf"), header,
               1024 * kMiB);
  }
  const TModelLibrary library = Load();
  ASSERT_EQ(library.Entries.size(), 1u);
  const TLibraryEntry& entry = library.Entries[0];
  EXPECT_EQ(entry.Name, "sub/Big-Q4_K_M-00001-of-00003.gguf");
  EXPECT_EQ(entry.ModelPath, Path("sub/Big-Q4_K_M-00001-of-00003.gguf"));
  EXPECT_TRUE(entry.IsSplit);
  EXPECT_EQ(entry.PartCount, 3);
  EXPECT_EQ(entry.PartsPresent, 3);
  EXPECT_EQ(entry.Files.size(), 3u);
  EXPECT_EQ(entry.Files.back(), Path("sub/Big-Q4_K_M-00003-of-00003.gguf"));
  // The size covers all three parts: 3 x 1024 MiB = 3072 MiB, shown as 3,00 GB.
  EXPECT_EQ(entry.TotalSize, 3072 * kMiB);
  EXPECT_TRUE(entry.CanStart);
  EXPECT_EQ(entry.RowText, "sub/Big-Q4_K_M-00001-of-00003.gguf" + kDash + "3,00 GB" + kDash +
                               "Q4_K_M" + kDash + "8B" + kDash + "ctx 131072");
}

TEST_F(ModelLibraryTest, IncompleteSetsCannotStart) {
  TSeparatorScope comma(',');
  // Part 2 of 3 missing; then a set of 4 with part 1 missing (no header to read).
  WriteModel(Path("A-Q8_0-00001-of-00003.gguf"), ModelHeader("A", 7), 10 * kMiB);
  WriteModel(Path("A-Q8_0-00003-of-00003.gguf"), PartHeader(2, 3), 10 * kMiB);
  WriteModel(Path("B-Q6_K-00002-of-00004.gguf"), PartHeader(1, 4), 10 * kMiB);

  const TModelLibrary library = Load();
  ASSERT_EQ(library.Entries.size(), 2u);
  const TLibraryEntry& a = library.Entries[0];
  EXPECT_FALSE(a.CanStart);
  EXPECT_EQ(a.PartsPresent, 2);
  EXPECT_EQ(a.NotStartableReason,
            "Modello incompleto: manca la parte 2 di 3. Scarica le parti mancanti prima di "
            "avviarlo.");
  EXPECT_EQ(a.RowText, "A-Q8_0-00001-of-00003.gguf" + kDash + "20 MB" + kDash + "Q8_0" + kDash +
                           "8B" + kDash + "ctx 131072" + kDash +
                           "incompleto: manca la parte 2 di 3");

  // Set B has only part 2. The entry is still named after part 1, but Files holds only the present
  // part, no header is read, and quantisation comes from the name.
  const TLibraryEntry& b = library.Entries[1];
  EXPECT_FALSE(b.CanStart);
  EXPECT_EQ(b.Name, "B-Q6_K-00001-of-00004.gguf");
  EXPECT_EQ(b.ModelPath, Path("B-Q6_K-00001-of-00004.gguf"));
  EXPECT_EQ(b.Files, std::vector<std::string>{Path("B-Q6_K-00002-of-00004.gguf")});
  EXPECT_FALSE(b.Header.has_value());
  EXPECT_EQ(b.HeaderError, "Manca la prima parte del modello");
  EXPECT_EQ(b.RowText, "B-Q6_K-00001-of-00004.gguf" + kDash + "10 MB" + kDash + "Q6_K" +
                           " (stima dal nome del file)" + kDash +
                           "incompleto: mancano le parti 1, 3 e 4 di 4");
}

TEST_F(ModelLibraryTest, AFileThatIsNoGgufIsListedAsSuchAndCannotStart) {
  // Text saved under a model's name; a file cut short keeps its chance (it may be resumed).
  WriteFile(Path("pagina.gguf"), "<html>not found</html>");
  WriteFile(Path("corto.gguf"), "GG");
  const TModelLibrary library = Load();
  ASSERT_EQ(library.Entries.size(), 2u);
  // corto sorts before pagina. Two bytes are too few to judge, so only the file with a wrong
  // signature is refused, with the reader's error nested in the reason.
  const TLibraryEntry& cut = library.Entries[0];
  EXPECT_EQ(cut.Name, "corto.gguf");
  EXPECT_TRUE(cut.CanStart);
  const TLibraryEntry& page = library.Entries[1];
  EXPECT_FALSE(page.CanStart);
  EXPECT_EQ(page.NotStartableReason,
            "Il file non è un modello GGUF valido (Non è un file GGUF (firma iniziale errata)).");
  EXPECT_TRUE(page.RowText.ends_with(kDash + "non è un modello GGUF valido")) << page.RowText;
}

// Which projector each model gets, folder by folder.
TEST_F(ModelLibraryTest, ProjectorsHiddenAndPaired) {
  struct TFile {
    std::string Path;
    std::string Header;
  };
  struct TCase {
    const char* What;
    std::vector<TFile> Files;
    std::vector<std::string> Expected;
    std::size_t Projectors = 1;
  };
  // The cases show the rules. A projector pairs by stem, by a header of type mmproj whose name
  // matches the model's general.name ignoring letter case, or as the only projector beside files
  // of a single stem. It never pairs across folders, and on a tie the name that sorts first wins.
  // Projectors never appear as entries, yet each is counted in Projectors.
  const TCase cases[] = {
      {"same stem, prefix form",
       {{"foo-Q4_K_M.gguf", ModelHeader("Foo")}, {"mmproj-foo-f16.gguf", ProjectorHeader("X")}},
       {"foo-Q4_K_M.gguf + mmproj-foo-f16.gguf"}},
      {"same stem, suffix form, no header",
       {{"foo-Q4_K_M.gguf", ModelHeader("Foo")}, {"foo.mmproj.gguf", "rotto"}},
       {"foo-Q4_K_M.gguf + foo.mmproj.gguf"}},
      {"projector known by its header only",
       {{"foo-Q4_K_M.gguf", ModelHeader("Foo")}, {"vision-encoder.gguf", ProjectorHeader("Foo")}},
       {"foo-Q4_K_M.gguf + vision-encoder.gguf"}},
      {"by general.name beside an unrelated text model",
       {{"gemma-3-4b-it-Q4_K_M.gguf", ModelHeader("Gemma 3 4b It")},
        {"llama-8b-Q4_K_M.gguf", ModelHeader("Llama")},
        {"mmproj-model-f16.gguf", ProjectorHeader("gemma 3 4B it")}},
       {"gemma-3-4b-it-Q4_K_M.gguf + mmproj-model-f16.gguf", "llama-8b-Q4_K_M.gguf"}},
      {"only projector, one model in two quantisations",
       {{"llava/ggml-model-q4_k.gguf", ModelHeader("")},
        {"llava/ggml-model-q5_k.gguf", ModelHeader("")},
        {"llava/mmproj-F16.gguf", ProjectorHeader("")}},
       {"llava/ggml-model-q4_k.gguf + llava/mmproj-F16.gguf",
        "llava/ggml-model-q5_k.gguf + llava/mmproj-F16.gguf"}},
      {"only projector but two different models: none",
       {{"llama-8b-Q4_K_M.gguf", ModelHeader("Llama")},
        {"qwen-7b-Q4_K_M.gguf", ModelHeader("Qwen")},
        {"mmproj-gemma-f16.gguf", ProjectorHeader("Gemma")}},
       {"llama-8b-Q4_K_M.gguf", "qwen-7b-Q4_K_M.gguf"}},
      {"never from another folder",
       {{"a/foo-Q4_K_M.gguf", ModelHeader("Foo")},
        {"b/mmproj-foo-f16.gguf", ProjectorHeader("Foo")}},
       {"a/foo-Q4_K_M.gguf"}},
      {"ties go to the first name",
       {{"foo-Q8_0.gguf", ModelHeader("Foo")},
        {"mmproj-foo-f32.gguf", ProjectorHeader("Foo")},
        {"mmproj-foo-f16.gguf", ProjectorHeader("Foo")}},
       {"foo-Q8_0.gguf + mmproj-foo-f16.gguf"},
       2},
      {"a split model with its projector",
       {{"big-Q4_K_M-00001-of-00002.gguf", ModelHeader("Big")},
        {"big-Q4_K_M-00002-of-00002.gguf", PartHeader(1, 2)},
        {"mmproj-big-bf16.gguf", ProjectorHeader("")}},
       {"big-Q4_K_M-00001-of-00002.gguf + mmproj-big-bf16.gguf"}},
      {"projectors alone: an empty list",
       {{"mmproj-a-f16.gguf", ProjectorHeader("A")}, {"b.mmproj.gguf", ProjectorHeader("B")}},
       {},
       2},
  };
  // Each case gets its own folder and cache, so no headers carry over between cases.
  for (const TCase& c : cases) {
    TTempDir dir;
    // Each file is extended to 3 MiB. The "rotto" content is no GGUF header, so that projector is
    // found by its name alone.
    for (const TFile& file : c.Files) WriteModel(dir / file.Path, file.Header, 3 * kMiB);
    THeaderCache cache;
    const TModelLibrary library = LoadModelLibrary(dir.Path(), cache);
    EXPECT_EQ(Summary(dir, library), c.Expected) << c.What;
    EXPECT_EQ(library.Projectors.size(), c.Projectors) << c.What;
  }
}

TEST_F(ModelLibraryTest, ProjectorNamedInTheRowAndSized) {
  TSeparatorScope comma(',');
  WriteModel(Path("foo-Q4_K_M.gguf"), ModelHeader(), 100 * kMiB);
  WriteModel(Path("mmproj-foo-f16.gguf"), ProjectorHeader(), 20 * kMiB);
  const TModelLibrary library = Load();
  ASSERT_EQ(library.Entries.size(), 1u);
  const TLibraryEntry& entry = library.Entries[0];
  EXPECT_EQ(entry.ProjectorPath, Path("mmproj-foo-f16.gguf"));
  EXPECT_EQ(entry.ProjectorSize, 20 * kMiB);
  EXPECT_EQ(entry.TotalSize, 100 * kMiB);  // the model's own files only
  EXPECT_EQ(entry.RowText, "foo-Q4_K_M.gguf" + kDash + "100 MB" + kDash + "Q4_K_M" + kDash + "8B" +
                               kDash + "ctx 131072" + kDash + "visione: mmproj-foo-f16.gguf");
}

TEST_F(ModelLibraryTest, EmptyOrMissingFolder) {
  EXPECT_TRUE(Load().Entries.empty());
  // A missing folder and an empty path give an empty list rather than an error.
  EXPECT_TRUE(LoadModelLibrary(Path("non-esiste"), FCache).Entries.empty());
  EXPECT_TRUE(LoadModelLibrary("", FCache).Entries.empty());
}

// ---- The header cache ---------------------------------------------------------------------

class HeaderCacheTest : public ::testing::Test {
 protected:
  // The reader passed to the cache counts each real header read, then reads as usual.
  HeaderCacheTest()
      : FCache([this](const std::string& path) {
          ++FReads;
          return ReadGgufHeaderFile(path);
        }) {}

  int ReadsOf(const std::function<void()>& work) {
    const int before = FReads;
    work();
    return FReads - before;
  }

  TTempDir FDir;
  // Atomic, as the counting reader may run on more than one thread. It is declared before FCache,
  // so it is initialised before the cache whose reader uses it.
  std::atomic<int> FReads{0};
  THeaderCache FCache;
};

TEST_F(HeaderCacheTest, RescanReadsOnlyChangedFiles) {
  WriteModel(FDir / "a-Q4_K_M.gguf", ModelHeader("A"), kMiB);
  WriteModel(FDir / "b-Q4_K_M.gguf", ModelHeader("B"), kMiB);
  WriteModel(FDir / "c-Q4_K_M-00001-of-00002.gguf", ModelHeader("C"), kMiB);
  WriteModel(FDir / "c-Q4_K_M-00002-of-00002.gguf", PartHeader(1, 2), kMiB);
  const auto load = [&] { LoadModelLibrary(FDir.Path(), FCache, 1); };

  // A later part's header says nothing about the model: never read.
  EXPECT_EQ(ReadsOf(load), 3);
  // With unchanged size and modification time, every header comes from the cache.
  EXPECT_EQ(ReadsOf(load), 0);

  // Another size: read again, with the new facts.
  WriteModel(FDir / "a-Q4_K_M.gguf", ModelHeader("A2"), 2 * kMiB);
  EXPECT_EQ(ReadsOf(load), 1);
  // Same size, another modification time: read again.
  const std::string b = FDir / "b-Q4_K_M.gguf";
  fs::last_write_time(b, fs::last_write_time(b) - std::chrono::hours(1));
  EXPECT_EQ(ReadsOf(load), 1);
  EXPECT_EQ(ReadsOf(load), 0);

  // A file gone leaves the cache too.
  EXPECT_EQ(FCache.Size(), 3u);
  fs::remove(b);
  const TModelLibrary library = LoadModelLibrary(FDir.Path(), FCache, 1);
  // The rescan drops b's entry, so the cache holds only files still present.
  EXPECT_EQ(FCache.Size(), 2u);
  ASSERT_EQ(library.Entries.size(), 2u);
  // a sorts first and shows the rewritten name, so the reread header replaced the cached one.
  EXPECT_EQ(library.Entries[0].Header->Name, "A2");
}

TEST_F(HeaderCacheTest, QuickListReadsNothing) {
  TSeparatorScope comma(',');
  WriteModel(FDir / "a-Q4_K_M.gguf", ModelHeader("A", 7), kMiB);
  WriteModel(FDir / "b-Q4_K_M.gguf", ModelHeader("B"), kMiB);
  const auto rows = [](const TModelLibrary& library) {
    std::vector<std::string> texts;
    for (const TLibraryEntry& entry : library.Entries)
      texts.push_back(entry.RowText + (entry.HeaderPending ? " [in attesa]" : ""));
    return texts;
  };

  TModelLibrary quick;
  // QuickModelLibrary never calls the reader. Without a cached header, facts are guessed from the
  // name and HeaderPending is set.
  EXPECT_EQ(ReadsOf([&] { quick = QuickModelLibrary(FDir.Path(), FCache); }), 0);
  EXPECT_EQ(
      rows(quick),
      (std::vector<std::string>{
          "a-Q4_K_M.gguf" + kDash + "1 MB" + kDash + "Q4_K_M (stima dal nome del file) [in attesa]",
          "b-Q4_K_M.gguf" + kDash + "1 MB" + kDash + "Q4_K_M (stima dal nome del file) [in attesa]",
      }));

  // A full load fills the cache with both headers; b is then rewritten at a new size.
  LoadModelLibrary(FDir.Path(), FCache, 1);
  // Once read, the quick list has the facts; a changed file is pending again.
  WriteModel(FDir / "b-Q4_K_M.gguf", ModelHeader("B"), 2 * kMiB);
  // The quick list uses a's cached header, whose file type 7 shows Q8_0 over the name's Q4_K_M.
  // b's changed size makes its cached header stale.
  EXPECT_EQ(ReadsOf([&] { quick = QuickModelLibrary(FDir.Path(), FCache); }), 0);
  EXPECT_EQ(
      rows(quick),
      (std::vector<std::string>{
          "a-Q4_K_M.gguf" + kDash + "1 MB" + kDash + "Q8_0" + kDash + "8B" + kDash + "ctx 131072",
          "b-Q4_K_M.gguf" + kDash + "2 MB" + kDash + "Q4_K_M (stima dal nome del file) [in attesa]",
      }));
}

TEST_F(HeaderCacheTest, ParallelReadersGiveTheSameList) {
  // Forty models, each a different size, plus a projector for every fifth (0, 5, ..., 35), make 48
  // headers to read.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "m" + std::to_string(i);
    WriteModel(FDir / (name + "-Q4_K_M.gguf"), ModelHeader(name), kMiB + i);
    if (i % 5 == 0) WriteModel(FDir / ("mmproj-" + name + "-f16.gguf"), ProjectorHeader(name));
  }
  const TModelLibrary parallel = LoadModelLibrary(FDir.Path(), FCache, 8);
  // Each of the 48 files is read exactly once.
  EXPECT_EQ(FReads, 48);
  THeaderCache fresh;
  const TModelLibrary serial = LoadModelLibrary(FDir.Path(), fresh, 1);
  ASSERT_EQ(parallel.Entries.size(), 40u);
  ASSERT_EQ(serial.Entries.size(), 40u);
  // The entries have the same order, rows and pairing with 8 as with 1.
  for (std::size_t i = 0; i < serial.Entries.size(); ++i) {
    EXPECT_EQ(parallel.Entries[i].RowText, serial.Entries[i].RowText);
    EXPECT_EQ(parallel.Entries[i].ProjectorPath, serial.Entries[i].ProjectorPath);
  }
}

// ---- Deletion --------------------------------------------------------------------------------

class ModelDeletionTest : public ModelLibraryTest {
 protected:
  // A three-part set with a projector whose stem, big, matches the set, plus an unrelated single
  // file. That gives two entries, since the projector is not listed.
  void SetUp() override {
    for (int part = 1; part <= 3; ++part) {
      WriteModel(Path("Big-Q4_K_M-0000" + std::to_string(part) + "-of-00003.gguf"),
                 part == 1 ? ModelHeader() : PartHeader(part - 1, 3), kMiB);
    }
    WriteModel(Path("mmproj-big-f16.gguf"), ProjectorHeader(), kMiB);
    WriteModel(Path("small-Q8_0.gguf"), ModelHeader(), kMiB);
    FLibrary = Load();
    ASSERT_EQ(FLibrary.Entries.size(), 2u);
    FSet = Find(FLibrary, "Big-Q4_K_M-00001-of-00003.gguf");
    ASSERT_NE(FSet, nullptr);
  }

  std::vector<std::string> Parts() const {
    return {Path("Big-Q4_K_M-00001-of-00003.gguf"), Path("Big-Q4_K_M-00002-of-00003.gguf"),
            Path("Big-Q4_K_M-00003-of-00003.gguf")};
  }

  TModelLibrary FLibrary;
  const TLibraryEntry* FSet = nullptr;
};

TEST_F(ModelDeletionTest, PlansAndRefusals) {
  // The plan lists every part in order, with the projector last only when asked for.
  EXPECT_EQ(PlanModelDeletion(*FSet, false, {}).Files, Parts());
  std::vector<std::string> withProjector = Parts();
  withProjector.push_back(Path("mmproj-big-f16.gguf"));
  EXPECT_EQ(PlanModelDeletion(*FSet, true, {}).Files, withProjector);

  struct TCase {
    const char* What;
    bool WithProjector;
    std::vector<std::string> InUse;
    bool Allowed;
  };
  // A model in use blocks deletion whichever part is named, even through a path with an extra
  // "./". An empty in-use path is ignored, and the projector blocks only when it is among the
  // files to delete.
  const TCase cases[] = {
      {"another model running", true, {Path("small-Q8_0.gguf")}, true},
      {"this model running", false, {Path("Big-Q4_K_M-00001-of-00003.gguf")}, false},
      {"the same file by another path",
       false,
       {FDir.Path() + "./Big-Q4_K_M-00001-of-00003.gguf"},
       false},
      {"a later part", false, {Path("Big-Q4_K_M-00002-of-00003.gguf")}, false},
      {"its projector in use, kept", false, {"", Path("mmproj-big-f16.gguf")}, true},
      {"its projector in use, deleted", true, {"", Path("mmproj-big-f16.gguf")}, false},
      {"nothing running", true, {""}, true},
  };
  for (const TCase& c : cases) {
    const TDeletionPlan plan = PlanModelDeletion(*FSet, c.WithProjector, c.InUse);
    EXPECT_EQ(plan.Allowed(), c.Allowed) << c.What;
    if (!c.Allowed) {
      EXPECT_NE(plan.Refusal.find("il server sta usando"), std::string::npos) << plan.Refusal;
    }
  }
  // The refusal names the file in use by its file name, not its full path.
  EXPECT_EQ(PlanModelDeletion(*FSet, false, {Parts()[0]}).Refusal,
            "Impossibile eliminare: il server sta usando Big-Q4_K_M-00001-of-00003.gguf. Ferma "
            "il server e riprova.");
}

TEST_F(ModelDeletionTest, DeletesEveryPartAndKeepsTheProjector) {
  // A running model outside the plan does not block it.
  const TDeletionPlan plan = PlanModelDeletion(*FSet, false, {Path("other.gguf")});
  ASSERT_TRUE(plan.Allowed());
  const TDeletionResult result = DeleteModelFiles(plan.Files);
  EXPECT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Deleted, Parts());
  for (const std::string& part : Parts()) EXPECT_FALSE(fs::exists(part)) << part;
  // No temporary deletion name is left behind either.
  EXPECT_FALSE(fs::exists(DeletionTempName(Parts()[0])));

  const TModelLibrary after = Load();
  ASSERT_EQ(after.Entries.size(), 1u);
  EXPECT_EQ(after.Entries[0].Name, "small-Q8_0.gguf");
  // The projector stays on disk and counted, though no model pairs with it any more.
  EXPECT_EQ(after.Projectors.size(), 1u);
}

TEST_F(ModelDeletionTest, AFailureDeletesNothing) {
  // Part 3 cannot move: its temporary name is taken by a folder with something in it.
  WriteFile(DeletionTempName(Parts()[2]) + "/occupato", "x");
  const TDeletionResult result = DeleteModelFiles(PlanModelDeletion(*FSet, true, {}).Files);
  // After the failure every part is still at its own name, and no temporary name remains except
  // part 3's blocking folder.
  EXPECT_FALSE(result.Ok);
  EXPECT_TRUE(result.Deleted.empty());
  // The error starts with the path that failed and says no file was deleted.
  EXPECT_EQ(result.Error.rfind("Impossibile eliminare " + Parts()[2] + ": ", 0), 0u)
      << result.Error;
  EXPECT_NE(result.Error.find("Nessun file è stato eliminato."), std::string::npos) << result.Error;
  for (const std::string& part : Parts()) {
    EXPECT_TRUE(fs::exists(part)) << part;
    EXPECT_FALSE(fs::exists(DeletionTempName(part)) && part != Parts()[2]) << part;
  }
  // The set still loads as complete and startable.
  EXPECT_TRUE(Find(Load(), "Big-Q4_K_M-00001-of-00003.gguf")->CanStart);
}

TEST_F(ModelDeletionTest, AFileAlreadyGoneIsNoError) {
  // A part removed beforehand is skipped without error, and Deleted lists only the files this call
  // removed.
  fs::remove(Parts()[1]);
  const TDeletionResult result = DeleteModelFiles(Parts());
  EXPECT_TRUE(result.Ok) << result.Error;
  EXPECT_EQ(result.Deleted, (std::vector<std::string>{Parts()[0], Parts()[2]}));
}

// ---- "già scaricato" -----------------------------------------------------------------------

TEST(AlreadyDownloaded, ByNameAndSize) {
  TTempDir dir;
  // Only name and size matter here, so each file holds a one-byte header.
  WriteModel(dir / "tiny-Q4_0.gguf", "x", 1000);
  WriteModel(dir / "Big-Q4_K_M-00001-of-00003.gguf", "x", 100);
  WriteModel(dir / "Big-Q4_K_M-00002-of-00003.gguf", "x", 100);
  WriteModel(dir / "Big-Q4_K_M-00003-of-00003.gguf", "x", 50);
  WriteModel(dir / "Half-00001-of-00002.gguf", "x", 100);
  WriteModel(dir / "sub/deep-Q8_0.gguf", "x", 10);
  // A folder with a model's name is not a downloaded file.
  fs::create_directories(dir / "folder.gguf");

  struct TCase {
    std::string RepoFile;
    int64_t Size;
    bool Expected;
  };
  // A split set counts only when every part is present and, when a size is given, it equals the
  // set's total of 100 + 100 + 50 = 250. A later part alone is checked against its own size.
  const TCase cases[] = {
      {"tiny-Q4_0.gguf", 1000, true},
      {"org-folder/tiny-Q4_0.gguf", 1000, true},  // downloads land at the top
      {"tiny-Q4_0.gguf", 999, false},             // a different (or partial) file
      {"tiny-Q4_0.gguf", 0, true},                // size not listed: presence only
      {"tiny-q4_0.gguf", 1000, false},            // names are case-sensitive here
      {"other.gguf", 1000, false},
      {"Big-Q4_K_M-00001-of-00003.gguf", 250, true},  // the set's total
      {"Big-Q4_K_M-00001-of-00003.gguf", 100, false},
      {"Big-Q4_K_M-00002-of-00003.gguf", 100, true},  // a later part on its own
      {"Half-00001-of-00002.gguf", 100, false},       // part 2 missing
      {"Half-00001-of-00002.gguf", 0, false},
      {"deep-Q8_0.gguf", 10, false},  // only in a subfolder: not where a download lands
      {"folder.gguf", 0, false},
      {"", 0, false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(IsAlreadyDownloaded(dir.Path(), c.RepoFile, c.Size), c.Expected)
        << c.RepoFile << " " << c.Size;
  // An empty or missing folder never matches.
  EXPECT_FALSE(IsAlreadyDownloaded("", "tiny-Q4_0.gguf", 1000));
  EXPECT_FALSE(IsAlreadyDownloaded(dir / "missing", "tiny-Q4_0.gguf", 1000));
}

}  // namespace
