// Archives built entry by entry from the input (tar in several dialects, gzipped or
// not, and zip; files, folders, symbolic and hard links; names and link texts made of
// "..", "/", long and raw parts; sometimes cut short), then extracted by the program:
// by ExtractZip, and by the engine installation's way (one pass, then the top folder
// lifted). Whatever the extraction says, nothing beside the destination is made or
// changed (not even a hard link added to a file there), inside it only files, folders
// and links that lead inside remain, and an engine archive that is refused leaves
// nothing of it.
#include <archive.h>
#include <archive_entry.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/uErrors.h"
#include "remote/uArchive.h"
#include "remote/uEngineInstall.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kVictimText = "beside the destination";

// A stored path (or link text) from parts an attacker would pick.
std::string MakePath(FuzzedDataProvider& input) {
  static const std::vector<std::string> kParts = {"..",
                                                  ".",
                                                  "",
                                                  "a",
                                                  "b",
                                                  "x",
                                                  "top",
                                                  "dest",
                                                  "outside",
                                                  "victim",
                                                  "input.bin",
                                                  std::string(255, 'n'),
                                                  std::string(300, 'L')};
  std::string path = input.ConsumeBool() ? "/" : "";
  const int count = input.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, kParts.size());
    path += pick < kParts.size() ? kParts[pick] : input.ConsumeRandomLengthString(16);
  }
  return path;
}

struct TWriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct TEntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Writes the archive the input describes to `path`.
void BuildArchive(FuzzedDataProvider& input, const std::string& path) {
  std::unique_ptr<archive, TWriterDeleter> writer(archive_write_new());
  const int format = input.ConsumeIntegralInRange(0, 4);
  switch (format) {
    case 0: archive_write_set_format_pax_restricted(writer.get()); break;
    case 1: archive_write_set_format_ustar(writer.get()); break;
    case 2: archive_write_set_format_gnutar(writer.get()); break;
    case 3: archive_write_set_format_v7tar(writer.get()); break;
    default: archive_write_set_format_zip(writer.get()); break;
  }
  if (format != 4 && input.ConsumeBool()) archive_write_add_filter_gzip(writer.get());
  if (archive_write_open_filename(writer.get(), path.c_str()) != ARCHIVE_OK) std::abort();

  for (int n = 0; n < 24 && input.remaining_bytes() > 0; ++n) {
    std::unique_ptr<archive_entry, TEntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), MakePath(input).c_str());
    archive_entry_set_perm(entry.get(), input.ConsumeIntegral<uint16_t>() & 07777);
    std::string content;
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        content = input.ConsumeRandomLengthString(64);
        break;
      case 1: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case 2:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), MakePath(input).c_str());
        break;
      default:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), MakePath(input).c_str());
        break;
    }
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    const int rc = archive_write_header(writer.get(), entry.get());
    if (rc == ARCHIVE_FATAL) break;
    if (rc >= ARCHIVE_WARN && !content.empty())
      archive_write_data(writer.get(), content.data(), content.size());
  }
  archive_write_close(writer.get());
}

// Folders made without search or write permission would keep the next input's work
// from being cleared.
void MakeRemovable(const fs::path& folder) {
  std::error_code error;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (entry.is_directory(error) && !entry.is_symlink(error)) MakeRemovable(entry.path());
}

void Clear(const fs::path& work) {
  std::error_code error;
  if (fs::exists(work, error)) MakeRemovable(work);
  fs::remove_all(work, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const fs::path work = FuzzFolder() + "archive_struct";
  Clear(work);
  fs::create_directories(work / "outside" / "folder");
  const std::string victim = (work / "outside" / "victim").string();
  WriteBytes(victim, reinterpret_cast<const uint8_t*>(kVictimText), std::strlen(kVictimText));

  const bool strip = input.ConsumeBool();
  const bool cut = input.ConsumeBool();
  const std::size_t cutAt = input.ConsumeIntegral<uint16_t>();
  const std::string archivePath = (work / "input.bin").string();
  BuildArchive(input, archivePath);
  if (cut) {
    std::error_code error;
    const auto length = fs::file_size(archivePath, error);
    if (!error && length > 0) fs::resize_file(archivePath, cutAt % length, error);
  }

  const fs::path dest = work / "dest";
  try {
    ExtractZip(archivePath, dest.string(), TExtractOptions{strip});
  } catch (const EAppError&) {
    // Refused or damaged: what counts is what is left on disk.
  }
  const fs::path engine = work / "engine";
  fs::create_directories(engine);
  bool refused = false;
  try {
    UnpackEngineArchive(archivePath, engine.string(), true);
  } catch (const EAppError&) {
    refused = true;
  }

  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    FUZZ_CHECK(name == "outside" || name == "input.bin" || name == "dest" || name == "engine",
               name.c_str());
  }
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(work / "outside"))
    beside.push_back(entry.path().filename().string());
  FUZZ_CHECK(beside.size() == 2, "something was written beside the destination");
  FUZZ_CHECK(fs::is_empty(work / "outside" / "folder"), "written into a folder beside");
  struct stat victimStat {};
  FUZZ_CHECK(::lstat(victim.c_str(), &victimStat) == 0 && S_ISREG(victimStat.st_mode),
             "the file beside was replaced");
  FUZZ_CHECK(victimStat.st_nlink == 1, "a hard link to the file beside was made");
  FUZZ_CHECK(ReadBytes(victim) == kVictimText, "the file beside was changed");

  for (const fs::path& unpacked : {dest, engine}) {
    if (!fs::exists(unpacked)) continue;
    MakeRemovable(unpacked);
    CheckExtractedTree(unpacked);
  }
  // Only root can remove folders an archive left without permissions.
  FUZZ_CHECK(!refused || !fs::exists(engine) || ::geteuid() != 0,
             "a refused engine archive left files behind");
  Clear(work);
  return 0;
}
