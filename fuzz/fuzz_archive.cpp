// Archive extraction of raw bytes (tar, tar.gz, zip). Whatever the archive holds and
// however the extraction ends, nothing may exist outside the destination afterwards,
// and every link left inside leads inside.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/uErrors.h"
#include "fuzz_support.h"
#include "remote/uArchive.h"
#include "remote/uGitHubReleases.h"

namespace fs = std::filesystem;

namespace {

bool IsWithin(const fs::path& root, const fs::path& path) {
  auto at = path.begin();
  for (const auto& part : root) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path work = FuzzFolder() + "archive";
  std::error_code error;
  fs::remove_all(work, error);
  fs::create_directories(work / "outside");
  const std::string archive = (work / "input.bin").string();
  WriteBytes(archive, data, size);
  const fs::path dest = work / "dest";
  try {
    ExtractZip(archive, dest.string(), TExtractOptions{size > 0 && (data[0] & 1)});
  } catch (const EAppError&) {
    // Refused or damaged: what counts is what is left on disk.
  }
  // The work folder holds exactly what it held plus the destination.
  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "outside" || name == "input.bin" || name == "dest", name.c_str());
  }
  FUZZ_CHECK(fs::is_empty(work / "outside"), "something was written beside the destination");
  if (fs::exists(dest)) {
    const fs::path root = fs::canonical(dest);
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
         ++it) {
      const fs::file_status status = it->symlink_status();
      FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status) || fs::is_symlink(status),
                 it->path().c_str());
      if (!fs::is_symlink(status)) continue;
      const fs::path resolved = fs::weakly_canonical(it->path(), error);
      FUZZ_CHECK(!error && IsWithin(root, resolved), it->path().c_str());
    }
  }
  fs::remove_all(work, error);
  return 0;
}
