/*
 * Reads and builds the numbered names of split GGUF parts, spots projector files and groups a file
 * listing into items. GroupModelFiles passes each file through ParseSplitName and IsProjectorName.
 * Single files and projectors become items of their own, and split parts gather into one item per
 * base and declared total. A second pass puts each set's files in part order, decides whether
 * every part is present once, and settles which file comes first.
 */
#include "core/uSplitModels.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "core/uText.h"

namespace {

constexpr int kDigits = 5;

// Five decimal digits at `pos`; -1 otherwise.
int FiveDigits(const std::string& text, std::size_t pos) {
  // Any field that fits gives 0 to 99999, so -1 can only mean failure: too few characters or a
  // non-digit.
  if (pos + kDigits > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + kDigits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string BaseName(const std::string& path) {
  // Only '/' counts as a folder separator here.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<TSplitName> ParseSplitName(const std::string& fileName) {
  // "-NNNNN-of-MMMMM.gguf" is 20 characters; a base of at least one comes before.
  static const std::string kTail = "-00000-of-00000.gguf";
  // At least one character must come before the 20-character tail.
  if (fileName.size() <= kTail.size()) return std::nullopt;
  const std::size_t start = fileName.size() - kTail.size();
  // `start` is the dash before the part number, the part digits are at start+1..start+5, "-of-" is
  // at start+6, the total is at start+10, and ".gguf" ends the name. In "A-00002-of-00003.gguf",
  // `start` is 1.
  if (fileName[start] != '-' || fileName.compare(start + 6, 4, "-of-") != 0 ||
      !SameTextAscii(fileName.substr(fileName.size() - 5), ".gguf"))
    return std::nullopt;
  const int part = FiveDigits(fileName, start + 1);
  const int total = FiveDigits(fileName, start + 10);
  // A zero part or total, or a part above the total ("-00004-of-00003"), is not a split name.
  if (part < 1 || total < 1 || part > total) return std::nullopt;
  TSplitName name{fileName.substr(0, start), part, total};
  // A base such as "dir/" names nothing before the numbers, so it is rejected.
  if (name.Base.empty() || name.Base.back() == '/') return std::nullopt;
  return name;
}

std::string SplitPartName(const std::string& base, int part, int total) {
  char tail[40];
  // %05d pads to five digits: part 2 of 3 gives "-00002-of-00003.gguf".
  std::snprintf(tail, sizeof tail, "-%05d-of-%05d.gguf", part, total);
  return base + tail;
}

bool IsProjectorName(const std::string& fileName) {
  // The folder is dropped first, so "mmproj/model.gguf" is not a projector, but
  // "dir/MMProj-x.gguf" is.
  return ToLowerAscii(BaseName(fileName)).rfind("mmproj", 0) == 0;
}

std::vector<TModelItem> GroupModelFiles(const std::vector<TModelFile>& files) {
  std::vector<TModelItem> items;
  // Split sets by (base, total) -> their index in `items`.
  std::map<std::pair<std::string, int>, std::size_t> sets;
  // Part numbers of each set, to tell a complete set from one with gaps or doubles.
  std::map<std::size_t, std::vector<int>> partsOf;

  for (const TModelFile& file : files) {
    const std::optional<TSplitName> split = ParseSplitName(file.Name);
    // Each part of a split projector becomes a Projector item of its own, never grouped.
    if (!split || IsProjectorName(file.Name)) {
      TModelItem item;
      item.Kind = IsProjectorName(file.Name) ? TModelItemKind::Projector : TModelItemKind::Single;
      item.Name = file.Name;
      item.Files = {file};
      item.TotalSize = file.Size;
      item.FirstFile = file.Name;
      items.push_back(std::move(item));
      continue;
    }
    // The same base with two different totals gives two separate items.
    const auto key = std::make_pair(split->Base, split->Total);
    auto found = sets.find(key);
    if (found == sets.end()) {
      TModelItem item;
      item.Kind = TModelItemKind::SplitSet;
      item.Name = split->Base;
      item.PartCount = split->Total;
      // The generated part-1 name stands even when part 1 is missing from the listing.
      item.FirstFile = SplitPartName(split->Base, 1, split->Total);
      items.push_back(std::move(item));
      found = sets.emplace(key, items.size() - 1).first;
    }
    // The item is found again by index because push_back on `items` may move its elements.
    TModelItem& item = items[found->second];
    item.Files.push_back(file);
    item.TotalSize += file.Size;
    partsOf[found->second].push_back(split->Part);
  }

  for (auto& [index, parts] : partsOf) {
    TModelItem& item = items[index];
    // A stable sort keeps duplicates of one part in listing order; every file here parsed as a
    // split name, so the dereference has a value.
    std::stable_sort(item.Files.begin(), item.Files.end(),
                     [](const TModelFile& a, const TModelFile& b) {
                       return ParseSplitName(a.Name)->Part < ParseSplitName(b.Name)->Part;
                     });
    std::sort(parts.begin(), parts.end());
    // The count must equal the total and the sorted parts must run 1..N: total 3 with parts
    // {1,1,3} has the right count, but parts[1] is 1, not 2.
    bool complete = static_cast<int>(parts.size()) == item.PartCount;
    for (std::size_t i = 0; complete && i < parts.size(); ++i)
      complete = parts[i] == static_cast<int>(i) + 1;
    item.Complete = complete;
    // The name as listed (its extension's letter case included) when part 1 is there.
    if (parts.front() == 1) item.FirstFile = item.Files.front().Name;
  }
  return items;
}
