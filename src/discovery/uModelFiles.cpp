#include "discovery/uModelFiles.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "core/uModelNames.h"
#include "core/uSplitModels.h"
#include "discovery/uModelLibrary.h"
#include "platform/uPaths.h"

namespace fs = std::filesystem;

namespace {

// The two are the same file, or (when one is missing) the same path once normalised.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec) && !ec) return true;
  const fs::path left = fs::absolute(a, ec).lexically_normal();
  if (ec) return false;
  const fs::path right = fs::absolute(b, ec).lexically_normal();
  return !ec && left == right;
}

// Why a file operation failed, in Italian where the cause is a common one.
std::string ReasonOf(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return "permesso negato";
  if (ec == std::errc::read_only_file_system) return "file system in sola lettura";
  if (ec == std::errc::device_or_resource_busy) return "file in uso";
  if (ec == std::errc::no_such_file_or_directory) return "file non trovato";
  return ec.message();
}

}  // namespace

TDeletionPlan PlanModelDeletion(const TLibraryEntry& entry, bool withProjector,
                                const std::vector<std::string>& pathsInUse) {
  TDeletionPlan plan;
  plan.Files = entry.Files;
  if (withProjector && !entry.ProjectorPath.empty()) plan.Files.push_back(entry.ProjectorPath);
  for (const std::string& file : plan.Files) {
    for (const std::string& inUse : pathsInUse) {
      if (inUse.empty() || !SameFile(file, inUse)) continue;
      plan.Refusal = "Impossibile eliminare: il server sta usando " + ExtractFileName(file) +
                     ". Ferma il server e riprova.";
      return plan;
    }
  }
  return plan;
}

std::string DeletionTempName(const std::string& path) { return path + ".tovimere-eliminazione"; }

TDeletionResult DeleteModelFiles(const std::vector<std::string>& files) {
  TDeletionResult result;
  // Step 1: every file out of the way under a name no scan lists. A failure puts the
  // others back, so a split set is never left with some parts gone.
  std::vector<std::pair<std::string, std::string>> moved;  // original, temporary
  for (const std::string& file : files) {
    std::error_code ec;
    // Already gone: nothing to do. Any other failure to look is the rename's to report.
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) continue;
    const std::string temp = DeletionTempName(file);
    fs::rename(file, temp, ec);  // a link is removed, never what it points to
    if (!ec) {
      moved.emplace_back(file, temp);
      continue;
    }
    result.Error = "Impossibile eliminare " + file + ": " + ReasonOf(ec) + ".";
    std::vector<std::string> stranded;
    for (const auto& [original, renamed] : moved) {
      std::error_code back;
      fs::rename(renamed, original, back);
      if (back) stranded.push_back(renamed + " (" + ReasonOf(back) + ")");
    }
    if (stranded.empty()) {
      result.Error += " Nessun file è stato eliminato.";
    } else {
      result.Error += " Non è stato possibile rimettere a posto:";
      for (const std::string& name : stranded) result.Error += " " + name;
    }
    return result;
  }

  // Step 2: remove them; unlinking what could be renamed in the same folder fails only
  // in odd cases, each reported and put back where possible.
  for (const auto& [original, temp] : moved) {
    std::error_code ec;
    if (fs::remove(temp, ec) && !ec) {
      result.Deleted.push_back(original);
      continue;
    }
    std::error_code back;
    fs::rename(temp, original, back);
    if (!result.Error.empty()) result.Error += " ";
    result.Error += "Impossibile eliminare " + original + ": " + ReasonOf(ec) + ".";
    if (back) result.Error += " Il file resta come " + temp + ".";
  }
  result.Ok = result.Error.empty();
  return result;
}

bool IsAlreadyDownloaded(const std::string& modelsFolder, const std::string& repoFileName,
                         int64_t expectedSize) {
  const std::string name = RepoFileName(repoFileName);
  if (modelsFolder.empty() || name.empty()) return false;
  // Regular files only (links followed): a folder of that name is no model.
  const auto sizeOf = [&](const std::string& fileName) -> std::optional<int64_t> {
    std::error_code ec;
    const std::string path = PathJoin(modelsFolder, fileName);
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(size);
  };

  const std::optional<TSplitName> split = ParseSplitName(name);
  int64_t total = 0;
  if (split && split->Part == 1 && !IsProjectorName(name)) {
    for (int part = 1; part <= split->Total; ++part) {
      // The parts as the listing spells them, ".gguf" letter case included.
      const std::string partName = SplitPartName(split->Base, part, split->Total);
      const std::optional<int64_t> size =
          sizeOf(partName.substr(0, partName.size() - 5) + name.substr(name.size() - 5));
      if (!size) return false;
      total += *size;
    }
  } else {
    const std::optional<int64_t> size = sizeOf(name);
    if (!size) return false;
    total = *size;
  }
  return expectedSize <= 0 || total == expectedSize;
}
