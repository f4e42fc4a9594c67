/*
 * Lists the GGUF files under a models folder with their size and modification time, and groups
 * them into models, split sets and projectors. Headers come from the shared THeaderCache. Each
 * model is then paired with a projector in its own folder, by normalised stem, header name or a
 * single-candidate fallback. The entries are built with their row text and sorted.
 * LoadModelLibrary prunes the cache and fills it with several threads before building.
 * QuickModelLibrary builds from cached headers only, marking the rest as pending.
 */
#include "discovery/uModelLibrary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/uSplitModels.h"
#include "core/uText.h"
#include "discovery/uModelFacts.h"
#include "discovery/uModelScanner.h"
#include "platform/uPaths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSeparator = " \u2014 ";
constexpr const char* kProjectorWord = "mmproj";

bool IsNameSeparator(char c) { return c == '-' || c == '_' || c == '.'; }

// The folder part of a relative path, "" at the top of the models folder.
std::string FolderOf(const std::string& relativePath) {
  // For example, "vision/foo.gguf" gives "vision", and "foo.gguf" gives "".
  const std::size_t slash = relativePath.rfind('/');
  return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

std::string WithoutGgufExtension(const std::string& name) {
  // The extension is matched without regard to case, so ".GGUF" is stripped too.
  if (name.size() >= 5 && SameTextAscii(name.substr(name.size() - 5), ".gguf"))
    return name.substr(0, name.size() - 5);
  return name;
}

// Positions where "mmproj" stands as a word of its own in a lower-case name.
std::size_t FindProjectorWord(const std::string& lower) {
  // Searches again from the next character, so a later whole-word hit is still found. In
  // "mmprojx-mmproj" the hit at 0 fails (followed by 'x') and the one at 8 is returned.
  const std::size_t length = std::char_traits<char>::length(kProjectorWord);
  for (std::size_t at = lower.find(kProjectorWord); at != std::string::npos;
       at = lower.find(kProjectorWord, at + 1)) {
    const bool startsWord = at == 0 || IsNameSeparator(lower[at - 1]);
    const bool endsWord = at + length == lower.size() || IsNameSeparator(lower[at + length]);
    if (startsWord && endsWord) return at;
  }
  return std::string::npos;
}

// A precision or quantisation word as file names carry them: "f16", "bf16", "q4_k_m",
// "iq3_xs", "tq1_0", "mxfp4"...
bool IsQuantisationWord(const std::string& word) {
  // Exact words; the prefixed families are checked below.
  static const std::set<std::string> kPlain = {"f16",  "f32",  "f64",   "bf16",
                                               "fp16", "fp32", "mxfp4", "fp8"};
  if (kPlain.count(word) != 0) return true;
  std::size_t digit = 0;
  // The prefix must be followed by a digit, then only digits, lower-case letters or '_'. "q4_k_m"
  // and "iq3_xs" pass; "qwen" fails at 'w'.
  if (word.rfind("iq", 0) == 0 || word.rfind("tq", 0) == 0) {
    digit = 2;
  } else if (word.rfind("q", 0) == 0) {
    digit = 1;
  } else {
    return false;
  }
  if (digit >= word.size() || word[digit] < '0' || word[digit] > '9') return false;
  return std::all_of(word.begin() + static_cast<std::ptrdiff_t>(digit), word.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
}

// One missing part gives "manca la parte 2 di 3". Two to five are listed as "1, 3 e 4". More than
// five are only counted. Callers pass a non-empty list.
std::string SplitMissingText(const std::vector<int>& missing, int total) {
  const std::string of = " di " + std::to_string(total);
  if (missing.size() == 1) return "manca la parte " + std::to_string(missing.front()) + of;
  if (missing.size() > 5) {
    return "mancano " + std::to_string(missing.size()) + " parti" + of;
  }
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // " e " goes before the last number and ", " between the others.
    if (i > 0) list += i + 1 == missing.size() ? " e " : ", ";
    list += std::to_string(missing[i]);
  }
  return "mancano le parti " + list + of;
}

// A model on its way into the library, before projectors are paired.
struct TCandidate {
  TLibraryEntry Entry;
  std::string Folder;
  std::string Stem;
  // The name the facts are guessed from when the header is silent: the file's own name,
  // or a split set's base with ".gguf" (the part numbers would hide the quantisation).
  std::string GuessName;
  // What the row adds for a set that cannot start ("incompleto: manca la parte 2 di 3").
  std::string RowNote;
};

// HeaderName is the lower-case header name, set only for a projector item's first file; the other
// parts keep it empty.
struct TProjector {
  const TLibraryFile* File = nullptr;
  std::string Folder;
  std::string Stem;
  std::string HeaderName;
};

std::string LowerHeaderName(const std::optional<TGgufInfo>& header) {
  return header ? ToLowerAscii(header->Name) : std::string();
}

// The projector for `model` among `inFolder` (sorted by name); nullptr when none.
const TProjector* ChooseProjector(const TCandidate& model,
                                  const std::vector<const TProjector*>& inFolder,
                                  bool folderHasOneStem) {
  // Rules in order: the same stem, then the same lower-case header name, then the only projector
  // when every model in the folder shares one stem. An empty stem or header name skips its rule,
  // so blanks never match each other.
  if (inFolder.empty()) return nullptr;
  if (!model.Stem.empty()) {
    for (const TProjector* projector : inFolder)
      if (projector->Stem == model.Stem) return projector;
  }
  const std::string name = LowerHeaderName(model.Entry.Header);
  if (!name.empty()) {
    for (const TProjector* projector : inFolder)
      if (projector->HeaderName == name) return projector;
  }
  if (inFolder.size() == 1 && folderHasOneStem) return inFolder.front();
  return nullptr;
}

// The file whose header describes an item: a file, or the first part of a set.
const TLibraryFile* HeaderFileOf(const TModelItem& item,
                                 const std::map<std::string, const TLibraryFile*>& byPath) {
  // A split set whose first listed file is not part 1 has no header file. The caller then reports
  // "Manca la prima parte".
  if (item.Files.empty()) return nullptr;
  if (item.Kind == TModelItemKind::SplitSet) {
    const std::optional<TSplitName> first = ParseSplitName(item.Files.front().Name);
    if (!first || first->Part != 1) return nullptr;
  }
  const auto found = byPath.find(item.Files.front().Name);
  return found == byPath.end() ? nullptr : found->second;
}

std::vector<TModelItem> GroupLibraryFiles(const std::vector<TLibraryFile>& files,
                                          std::map<std::string, const TLibraryFile*>& byPath) {
  std::vector<TModelFile> listing;
  listing.reserve(files.size());
  for (const TLibraryFile& file : files) {
    // byPath keeps pointers into `files`, so `files` must outlive every use of the map and of the
    // items.
    if (!byPath.emplace(file.RelativePath, &file).second) continue;  // listed twice
    listing.push_back(TModelFile{file.RelativePath, file.Size});
  }
  return GroupModelFiles(listing);
}

}  // namespace

std::vector<TLibraryFile> ListLibraryFiles(const std::string& folder) {
  std::vector<TLibraryFile> files;
  // The relative path is the full path minus this prefix. A path outside it falls back to the
  // scanner's name.
  const std::string prefix = IncludeTrailingDelimiter(folder);
  for (TModelInfo& model : ScanModels(folder)) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(model.FullPath, ec);
    // A file that vanished or cannot be inspected between the scan and these calls is left out of
    // the listing.
    if (ec) continue;
    const fs::file_time_type modified = fs::last_write_time(model.FullPath, ec);
    if (ec) continue;
    TLibraryFile file;
    file.RelativePath =
        model.FullPath.rfind(prefix, 0) == 0 ? model.FullPath.substr(prefix.size()) : model.Name;
    file.FullPath = std::move(model.FullPath);
    file.Size = static_cast<int64_t>(size);
    // Counted from the file clock's epoch; the value is only compared with a cached one, never
    // shown.
    file.ModifiedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    files.push_back(std::move(file));
  }
  return files;
}

bool IsProjectorFileName(const std::string& fileName) {
  // The word test runs on the bare, lower-case file name without ".gguf", so "Foo-MMPROJ.gguf"
  // counts as a projector.
  return IsProjectorName(fileName) ||
         FindProjectorWord(ToLowerAscii(WithoutGgufExtension(ExtractFileName(fileName)))) !=
             std::string::npos;
}

std::string ModelStem(const std::string& fileName) {
  std::string name = ExtractFileName(fileName);
  // A split part is reduced to its base, so every part of a set gets the same stem.
  if (const std::optional<TSplitName> split = ParseSplitName(name)) name = split->Base + ".gguf";
  std::string stem = ToLowerAscii(WithoutGgufExtension(name));

  const std::size_t word = FindProjectorWord(stem);
  if (word != std::string::npos) {
    std::size_t from = word;
    std::size_t to = word + std::char_traits<char>::length(kProjectorWord);
    // Take one separator with the word: the one after it at the start, else the one before.
    if (from == 0 && to < stem.size()) {
      ++to;
    } else if (from > 0) {
      --from;
    }
    stem.erase(from, to - from);
  }

  // Trailing precision and quantisation words, however many ("foo-q4_k_m", "foo.f16").
  for (bool changed = true; changed && !stem.empty();) {
    changed = false;
    if (IsQuantisationWord(stem)) return std::string();
    for (std::size_t at = stem.size(); at-- > 0;) {
      if (IsNameSeparator(stem[at]) && IsQuantisationWord(stem.substr(at + 1))) {
        stem.erase(at);
        changed = true;
        break;
      }
    }
  }
  // Separators are unified so that "foo_bar" and "foo.bar" pair with "foo-bar".
  std::replace_if(stem.begin(), stem.end(), IsNameSeparator, '-');
  return stem;
}

TModelLibrary BuildModelLibrary(const std::vector<TLibraryFile>& files, THeaderCache& cache,
                                bool readHeaders) {
  TModelLibrary library;
  std::map<std::string, const TLibraryFile*> byPath;
  // The grouping also fills byPath, which every later lookup by relative path relies on.
  const std::vector<TModelItem> items = GroupLibraryFiles(files, byPath);

  std::vector<TCandidate> models;
  std::vector<TProjector> projectors;
  for (const TModelItem& item : items) {
    const TLibraryFile* headerFile = HeaderFileOf(item, byPath);
    std::optional<TGgufInfo> header;
    std::string headerError;
    bool notGguf = false;
    bool pending = false;
    if (headerFile) {
      std::optional<TGgufReadResult> read =
          readHeaders ? cache.Get(*headerFile) : cache.Find(*headerFile);
      if (read) {
        header = std::move(read->Info);
        headerError = std::move(read->Error);
        notGguf = read->NotGguf;
      } else {
        pending = true;
      }
    } else {
      headerError = "Manca la prima parte del modello";
    }

    // An item counts as a projector by its grouping kind, by its file name or by its header's own
    // flag.
    const bool projector = item.Kind == TModelItemKind::Projector ||
                           IsProjectorFileName(item.FirstFile) || (header && header->IsProjector());
    if (projector) {
      for (const TModelFile& part : item.Files) {
        const TLibraryFile* file = byPath.at(part.Name);
        // Each part of a projector item becomes a separate projector candidate.
        library.Projectors.push_back(*file);
        projectors.push_back(
            TProjector{file, FolderOf(part.Name), ModelStem(part.Name),
                       part.Name == item.FirstFile ? LowerHeaderName(header) : std::string()});
      }
      continue;
    }

    TCandidate candidate;
    TLibraryEntry& entry = candidate.Entry;
    entry.Name = item.FirstFile;
    entry.IsSplit = item.Kind == TModelItemKind::SplitSet;
    entry.PartCount = item.PartCount;
    entry.PartsPresent = static_cast<int>(item.Files.size());
    entry.TotalSize = item.TotalSize;
    // Full paths in the order the grouping lists the parts.
    for (const TModelFile& part : item.Files) entry.Files.push_back(byPath.at(part.Name)->FullPath);
    // The first part's full path, even when it is missing: its folder is any part's.
    const TLibraryFile& any = *byPath.at(item.Files.front().Name);
    // Takes the models-folder prefix from any present part and appends the first part's relative
    // path. For example, "/m/v/foo-00002-of-00003.gguf" with relative "v/foo-00002-of-00003.gguf"
    // gives "/m/v/foo-00001-of-00003.gguf".
    entry.ModelPath =
        any.FullPath.substr(0, any.FullPath.size() - any.RelativePath.size()) + item.FirstFile;
    entry.Header = std::move(header);
    // An error is kept only when no header came with it.
    if (!entry.Header) entry.HeaderError = std::move(headerError);
    entry.HeaderPending = pending;

    const std::string fileName = ExtractFileName(item.FirstFile);
    candidate.GuessName = fileName;
    if (entry.IsSplit) {
      if (const std::optional<TSplitName> split = ParseSplitName(fileName))
        candidate.GuessName = split->Base + ".gguf";
    }
    candidate.Folder = FolderOf(item.FirstFile);
    candidate.Stem = ModelStem(item.FirstFile);

    // A non-GGUF file is reported as such even if it is also an incomplete set.
    if (notGguf) {
      // The server would only fail on it: say so in the list and before a start.
      entry.CanStart = false;
      entry.NotStartableReason =
          "Il file non è un modello GGUF valido (" + entry.HeaderError + ").";
      candidate.RowNote = "non è un modello GGUF valido";
    } else if (!item.Complete) {
      entry.CanStart = false;
      // The vector is indexed by part number 1..PartCount; index 0 is unused. For example, parts 1
      // and 3 of 3 leave missing = {2}.
      std::vector<bool> seen(static_cast<std::size_t>(item.PartCount) + 1, false);
      for (const TModelFile& part : item.Files)
        seen[static_cast<std::size_t>(ParseSplitName(part.Name)->Part)] = true;
      std::vector<int> missing;
      for (int part = 1; part <= item.PartCount; ++part)
        if (!seen[static_cast<std::size_t>(part)]) missing.push_back(part);
      // The set is incomplete yet no number is missing, so some part number must appear twice.
      if (missing.empty()) {
        entry.NotStartableReason =
            "Modello diviso con parti doppie: tieni un solo file per ogni parte.";
        candidate.RowNote = "parti doppie";
      } else {
        const std::string missingText = SplitMissingText(missing, item.PartCount);
        entry.NotStartableReason =
            "Modello incompleto: " + missingText + ". Scarica le parti mancanti prima di avviarlo.";
        candidate.RowNote = "incompleto: " + missingText;
      }
    }
    models.push_back(std::move(candidate));
  }

  // Projectors by folder, in name order so that ties always go the same way.
  std::map<std::string, std::vector<const TProjector*>> projectorsByFolder;
  // The pointers stay valid because `projectors` is not modified after this point.
  for (const TProjector& projector : projectors)
    projectorsByFolder[projector.Folder].push_back(&projector);
  for (auto& [folder, list] : projectorsByFolder) {
    std::sort(list.begin(), list.end(), [](const TProjector* a, const TProjector* b) {
      return a->File->RelativePath < b->File->RelativePath;
    });
  }
  // The set of stems per folder drives the fallback: one stem means one model family, so a lone
  // projector is shared.
  std::map<std::string, std::set<std::string>> stemsByFolder;
  for (const TCandidate& model : models) stemsByFolder[model.Folder].insert(model.Stem);

  for (TCandidate& model : models) {
    TLibraryEntry& entry = model.Entry;
    const auto inFolder = projectorsByFolder.find(model.Folder);
    if (inFolder != projectorsByFolder.end()) {
      const bool oneStem = stemsByFolder[model.Folder].size() == 1;
      if (const TProjector* projector = ChooseProjector(model, inFolder->second, oneStem)) {
        entry.ProjectorPath = projector->File->FullPath;
        entry.ProjectorSize = projector->File->Size;
      }
    }

    // FormatModelFacts starts with the name it is given: swap in the name shown.
    const std::string facts = FormatModelFacts(model.GuessName, entry.TotalSize, entry.Header);
    // Drops the guess name's length from the front and keeps the rest. For example, facts
    // "foo.gguf — 4 GB" with shown name "foo-00001-of-00002.gguf" become "foo-00001-of-00002.gguf
    // — 4 GB".
    entry.RowText = entry.Name + facts.substr(model.GuessName.size());
    if (!model.RowNote.empty()) entry.RowText += kSeparator + model.RowNote;
    if (!entry.ProjectorPath.empty())
      entry.RowText += kSeparator + std::string("visione: ") + ExtractFileName(entry.ProjectorPath);
    library.Entries.push_back(std::move(entry));
  }

  // Case-insensitive order; names that differ only in case are ordered by exact name, so the
  // result is deterministic.
  std::stable_sort(library.Entries.begin(), library.Entries.end(),
                   [](const TLibraryEntry& a, const TLibraryEntry& b) {
                     const std::string left = ToLowerAscii(a.Name);
                     const std::string right = ToLowerAscii(b.Name);
                     return left != right ? left < right : a.Name < b.Name;
                   });
  return library;
}

TModelLibrary LoadModelLibrary(const std::string& folder, THeaderCache& cache, int readers) {
  const std::vector<TLibraryFile> files = ListLibraryFiles(folder);
  // Pruning first drops the entries of deleted files before any reading starts.
  cache.Retain(files);

  // Fill the cache first, several headers at a time: a vocabulary makes each header
  // megabytes long. Only the first part of a split set has the model's keys.
  std::vector<const TLibraryFile*> toRead;
  for (const TLibraryFile& file : files) {
    const std::optional<TSplitName> split = ParseSplitName(ExtractFileName(file.RelativePath));
    // Later parts of a set are never read, because only part 1 carries the model's keys. For
    // "x-00002-of-00003.gguf" no header is read.
    if (!split || split->Part == 1) toRead.push_back(&file);
  }
  // At least one reader but never more than the files to read. With one or none, nothing is
  // prefilled here and the build step does all the work.
  const std::size_t threadCount =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(readers, 1)), toRead.size());
  if (threadCount > 1) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      // The atomic post-increment hands each index to exactly one thread. Get is safe to call
      // concurrently.
      for (std::size_t i = next++; i < toRead.size(); i = next++) cache.Get(*toRead[i]);
    };
    std::vector<std::thread> threads;
    threads.reserve(threadCount - 1);
    try {
      // threadCount - 1 extra threads, because this thread is the last worker.
      for (std::size_t i = 1; i < threadCount; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones running (and this one) read it all.
    }
    work();
    // Every reader is joined before the build, so the build sees a complete cache.
    for (std::thread& thread : threads) thread.join();
  }
  return BuildModelLibrary(files, cache);
}

TModelLibrary QuickModelLibrary(const std::string& folder, THeaderCache& cache) {
  // With readHeaders false, uncached headers are only looked up, never read, and their entries
  // come back pending.
  return BuildModelLibrary(ListLibraryFiles(folder), cache, false);
}
