// Archive extraction of raw bytes (tar, tar.gz, zip). Whatever the archive holds and
// however the extraction ends, nothing may exist outside the destination afterwards,
// and every link left inside leads inside.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "platform/uErrors.h"
#include "remote/uArchive.h"
#include "remote/uGitHubReleases.h"

namespace fs = std::filesystem;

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
  CheckExtractedTree(dest);
  fs::remove_all(work, error);
  return 0;
}
