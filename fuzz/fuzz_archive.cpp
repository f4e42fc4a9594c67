// Archive extraction of raw bytes (tar, tar.gz, zip), by ExtractZip and by the engine
// installation's way (one pass, then the top folder lifted). Whatever the archive holds
// and however the extraction ends, nothing may exist outside the destination
// afterwards, and every link left inside leads inside; an engine archive that is
// refused leaves nothing of it.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "platform/uErrors.h"
#include "remote/uArchive.h"
#include "remote/uEngineInstall.h"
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
  const fs::path engine = work / "engine";
  fs::create_directories(engine);
  bool refused = false;
  try {
    UnpackEngineArchive(archive, engine.string(), true);
  } catch (const EAppError&) {
    refused = true;
  }
  // The work folder holds exactly what it held plus the destinations.
  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "outside" || name == "input.bin" || name == "dest" || name == "engine",
               name.c_str());
  }
  FUZZ_CHECK(fs::is_empty(work / "outside"), "something was written beside the destination");
  CheckExtractedTree(dest);
  CheckExtractedTree(engine);
  // Only root can remove folders an archive left without permissions.
  FUZZ_CHECK(!refused || !fs::exists(engine) || ::geteuid() != 0,
             "a refused engine archive left files behind");
  fs::remove_all(work, error);
  return 0;
}
