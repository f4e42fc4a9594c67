#pragma once
// The local model library: what the user chooses from in the models folder. One entry per
// model (a split set once, as its first part), vision projectors hidden and paired with
// their model, facts from each file's GGUF header, read through a cache (uHeaderCache.h)
// so that a rescan reads only the files that changed. Deleting an entry's files and
// telling whether a repository file is already here are in uModelFiles.h, included here
// for the library's users.
//
// Everything here may run on a worker thread; only THeaderCache is shared between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uGgufHeader.h"
#include "discovery/uHeaderCache.h"
#include "discovery/uModelFiles.h"

// Every GGUF file under `folder` (as ScanModels finds them) with its exact size and
// modification time. A file gone between the walk and its stat is left out.
std::vector<TLibraryFile> ListLibraryFiles(const std::string& folder);

// One model the user can choose.
struct TLibraryEntry {
  // What the list shows of the file: its path below the models folder (the first part's,
  // for a split set).
  std::string Name;
  // The file llama-server is given: the file, or the first part of a split set.
  std::string ModelPath;
  // Every file of the model present on disk (full paths): the file, or the parts found,
  // in part order.
  std::vector<std::string> Files;
  // Bytes of those files together.
  int64_t TotalSize = 0;
  bool IsSplit = false;
  // Parts a split set declares in its names, and those found (both 1 for a single file).
  int PartCount = 1;
  int PartsPresent = 1;
  // False for a split set with parts missing (or doubled): such a model cannot be started,
  // and NotStartableReason says why, in Italian.
  bool CanStart = true;
  std::string NotStartableReason;
  // The vision projector that goes with this model ("--mmproj <file>"); empty when none.
  std::string ProjectorPath;
  int64_t ProjectorSize = 0;
  // The header of the model (the first part of a split set); when it cannot be read,
  // HeaderError says why and the facts shown are guessed from the name.
  std::optional<TGgufInfo> Header;
  std::string HeaderError;
  // The header has not been read yet (a list built from the cache alone): the facts shown
  // are guessed from the name until the full list replaces this one.
  bool HeaderPending = false;
  // The list row: "name — 7,20 GB — Q4_K_M — 8B — ctx 131072", followed by
  // " — incompleto: ..." for a set with missing parts or " — visione: <projector>".
  std::string RowText;
};

struct TModelLibrary {
  // Sorted by Name, letter case aside.
  std::vector<TLibraryEntry> Entries;
  // Projector files (hidden from the list), in the order found.
  std::vector<TLibraryFile> Projectors;
};

// Builds the list from a listing of the models folder, reading headers through `cache`.
//
// Projectors: a file is one when its name holds "mmproj" as a word of its own (at the
// start, or between '-', '_' or '.': "mmproj-foo-f16.gguf", "foo.mmproj.gguf") or when its
// header says so (general.type "mmproj", architecture "clip"). A model gets a projector
// from its own folder only, chosen by the first rule that finds one:
//   1. same stem: both names without ".gguf", without a split suffix, without the
//      "mmproj" word and without trailing precision or quantisation words ("f16", "bf16",
//      "Q4_K_M", "IQ3_XS"...), compared ignoring letter case and taking '-', '_' and '.'
//      as the same separator: "foo-Q4_K_M.gguf" goes with "mmproj-foo-f16.gguf" and
//      "foo.mmproj.gguf";
//   2. same general.name in both headers (not empty, letter case aside): converters
//      write the model's name into its projector, whatever the files are called;
//   3. the folder's only projector, when every model in that folder has one stem (one
//      model in several quantisations, beside "mmproj-model-f16.gguf").
// Ties go to the projector whose name sorts first. A text model in a folder with other
// models and an unrelated projector gets none: a wrong projector stops the server.
//
// With `readHeaders` false nothing is read: headers come from the cache where it has them,
// the other entries are marked HeaderPending (and a projector known only by its header
// shows as a model until then).
TModelLibrary BuildModelLibrary(const std::vector<TLibraryFile>& files, THeaderCache& cache,
                                bool readHeaders = true);

// Lists `folder`, builds the library and keeps in `cache` only the files still there.
// Headers are read on up to `readers` threads (1: the calling thread only).
TModelLibrary LoadModelLibrary(const std::string& folder, THeaderCache& cache, int readers = 4);
// The list at once, from names, sizes and the headers already cached (BuildModelLibrary
// without reading): what a window shows while LoadModelLibrary reads the rest.
TModelLibrary QuickModelLibrary(const std::string& folder, THeaderCache& cache);

// The stem projector matching compares (rule 1 above), exposed for tests.
std::string ModelStem(const std::string& fileName);
// The projector test on the name alone.
bool IsProjectorFileName(const std::string& fileName);
