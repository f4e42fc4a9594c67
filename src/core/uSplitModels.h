#pragma once
// Model files as the user sees them: a split model ("<base>-00001-of-00003.gguf") is one
// item made of its parts, a vision projector ("mmproj*.gguf") is not a model.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The parts of a split file name: "dir/Big-Q4_K_M-00002-of-00003.gguf" gives base
// "dir/Big-Q4_K_M", part 2, total 3. Numbers have five digits each (as llama.cpp's
// splitter writes them), the part lies in 1..total; ".gguf" in any letter case.
struct TSplitName {
  std::string Base;
  int Part = 0;
  int Total = 0;
};
std::optional<TSplitName> ParseSplitName(const std::string& fileName);

// "<base>-NNNNN-of-MMMMM.gguf"; the first part is the one llama-server is given.
std::string SplitPartName(const std::string& base, int part, int total);

// A projector: the file name (after any folder) starts with "mmproj", letter case aside.
bool IsProjectorName(const std::string& fileName);

struct TModelFile {
  std::string Name;
  int64_t Size = 0;
};

enum class TModelItemKind { Single, SplitSet, Projector };

struct TModelItem {
  TModelItemKind Kind = TModelItemKind::Single;
  // A file's own name; for a split set its base ("Big-Q4_K_M"): the quantisation is
  // read from Name + ".gguf".
  std::string Name;
  // The files, parts in part order. A single file or projector has one.
  std::vector<TModelFile> Files;
  int64_t TotalSize = 0;
  // Parts a split set declares (1 for the other kinds).
  int PartCount = 1;
  // Every declared part present once; always true for the other kinds.
  bool Complete = true;
  // The file a server is started with: the first part of a set, else the file.
  std::string FirstFile;
};

// Groups a listing into items, in the order each item first appears. Parts group by
// base and declared total; a projector stays a projector even when split.
std::vector<TModelItem> GroupModelFiles(const std::vector<TModelFile>& files);
