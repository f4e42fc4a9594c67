#include "remote/uArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/uErrors.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlockSize = 256 * 1024;

struct TReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct TWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string ArchiveMessage(archive* a) {
  const char* message = archive_error_string(a);
  return message ? message : "errore sconosciuto";
}

// Why writing to the destination failed, in plain words for the common causes; the
// library's own text otherwise.
std::string WriteFailureText(archive* a) {
  return KnownWriteFailureText(archive_errno(a)).value_or(ArchiveMessage(a));
}

[[noreturn]] void ThrowWriteFailure(const std::string& name, archive* writer) {
  throw EAppError("Impossibile estrarre " + name + ": " + WriteFailureText(writer) +
                  ". Installazione non completata.");
}

// A reader over one archive file; entries are visited in archive order.
class TArchiveReader {
 public:
  explicit TArchiveReader(const std::string& path) : FPath(path), FArchive(archive_read_new()) {
    if (!FArchive) throw EAppError("Memoria insufficiente per leggere l'archivio " + path);
    archive_read_support_format_zip(FArchive.get());
    archive_read_support_format_tar(FArchive.get());
    archive_read_support_filter_gzip(FArchive.get());
    if (archive_read_open_filename(FArchive.get(), path.c_str(), kReadBlockSize) != ARCHIVE_OK)
      throw EAppError("Impossibile aprire l'archivio " + path + ": " +
                      ArchiveMessage(FArchive.get()));
  }

  // The next entry, or nullptr at the end. A tar archive must end with its end
  // marker: without it the archive was cut short, perhaps between two entries.
  archive_entry* Next() {
    archive_entry* entry = nullptr;
    const la_int64_t before = archive_filter_bytes(FArchive.get(), 0);
    const int rc = archive_read_next_header(FArchive.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      if (IsTar() && archive_filter_bytes(FArchive.get(), 0) - before < kTarEndMarkerSize)
        throw EAppError("Archivio incompleto (troncato): " + FPath);
      return nullptr;
    }
    if (rc < ARCHIVE_WARN)
      throw EAppError("Archivio danneggiato o non leggibile: " + FPath + ": " +
                      ArchiveMessage(FArchive.get()));
    return entry;
  }

  archive* Handle() const { return FArchive.get(); }
  const std::string& Path() const { return FPath; }

 private:
  // The end marker is two zero blocks; one is accepted. The padding of the last entry,
  // always shorter than a block, is read with it.
  static constexpr la_int64_t kTarEndMarkerSize = 512;

  bool IsTar() const {
    return (archive_format(FArchive.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
  }

  std::string FPath;
  std::unique_ptr<archive, TReadDeleter> FArchive;
};

std::string EntryPath(archive_entry* entry) {
  if (const char* path = archive_entry_pathname(entry)) return path;
  if (const char* path = archive_entry_pathname_utf8(entry)) return path;
  return {};
}

// The components of a stored path, without empty and "." ones. Nullopt when the path
// is absolute or holds "..": such an entry is never written.
std::optional<std::vector<std::string>> SafeComponents(const std::string& path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// True when a link stored at `linkParts` with the relative `target` stays inside the
// destination by its text alone, every component taken as a folder.
bool LinkStaysInside(const std::vector<std::string>& linkParts, const std::string& target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(linkParts.begin(), linkParts.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    start = end + 1;
  }
  return true;
}

// True when `path` is `root` or lies under it (`root` canonical, `path` normalised).
bool IsWithin(const fs::path& root, const fs::path& path) {
  auto at = path.begin();
  for (const auto& part : root) {
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// True when a link at `linkPath` with the text `target` leads inside `root`, resolved
// through what is on disk now, links made by earlier entries included. A target that
// cannot be resolved (a loop) counts as leading out.
bool LinkLeadsInside(const fs::path& root, const fs::path& linkPath, const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(linkPath.parent_path() / target, error);
  return !error && IsWithin(root, resolved);
}

// The links one extraction has made. Each is judged before it is written, but a later
// entry can still change where it leads (a link made afterwards under a name its text
// passes through), so all are judged again at the end, whatever way the extraction
// ends, and those leading out are removed.
class TMadeLinks {
 public:
  explicit TMadeLinks(fs::path root) : FRoot(std::move(root)) {}
  TMadeLinks(const TMadeLinks&) = delete;
  TMadeLinks& operator=(const TMadeLinks&) = delete;
  ~TMadeLinks() { RemoveLeadingOut(); }

  void Add(fs::path path, std::string entryName) {
    FLinks.emplace_back(std::move(path), std::move(entryName));
  }

  // Removes every link that now leads out; the entry name of the first, if any. A link
  // removed changes where others lead, so the links are judged until none goes.
  std::optional<std::string> RemoveLeadingOut() noexcept {
    std::optional<std::string> first;
    for (bool removed = true; removed;) {
      removed = false;
      for (const auto& [path, name] : FLinks) {
        std::error_code error;
        if (!fs::is_symlink(path, error)) continue;  // replaced by a later entry, or removed
        const fs::path target = fs::read_symlink(path, error);
        if (!error && LinkLeadsInside(FRoot, path, target)) continue;
        fs::remove(path, error);
        if (!error) removed = true;
        if (!first) first = name;
      }
    }
    FLinks.clear();
    return first;
  }

 private:
  fs::path FRoot;
  std::vector<std::pair<fs::path, std::string>> FLinks;
};

[[noreturn]] void RefuseEntry(const std::string& name) {
  throw EAppError(
      "L'archivio contiene una voce che finirebbe fuori dalla cartella di "
      "destinazione: \"" +
      name + "\". Estrazione interrotta.");
}

// The folder that every entry lies under, when there is one.
std::optional<std::string> CommonTopFolder(const std::string& archivePath) {
  TArchiveReader reader(archivePath);
  std::optional<std::string> top;
  bool any = false;
  while (archive_entry* entry = reader.Next()) {
    const std::string name = EntryPath(entry);
    const auto parts = SafeComponents(name);
    if (!parts) RefuseEntry(name);
    archive_read_data_skip(reader.Handle());
    if (parts->empty()) continue;
    const bool isFolder = archive_entry_filetype(entry) == AE_IFDIR;
    // A file (or link) at the top level means there is no common folder.
    if (parts->size() == 1 && !isFolder) return std::nullopt;
    if (!any)
      top = parts->front();
    else if (top != parts->front())
      return std::nullopt;
    any = true;
  }
  return top;
}

}  // namespace

void ExtractArchive(const std::string& archivePath, const std::string& destFolder,
                    bool stripTopFolder) {
  std::error_code error;
  fs::create_directories(destFolder, error);
  if (error)
    throw EAppError("Impossibile creare la cartella " + destFolder + ": " + error.message());
  // Without links in the destination's own path, libarchive's link checks apply only to
  // what lies inside it.
  const fs::path root = fs::canonical(destFolder, error);
  if (error)
    throw EAppError("Impossibile creare la cartella " + destFolder + ": " + error.message());

  const std::optional<std::string> top =
      stripTopFolder ? CommonTopFolder(archivePath) : std::nullopt;

  TArchiveReader reader(archivePath);
  std::unique_ptr<archive, TWriteDeleter> writer(archive_write_disk_new());
  if (!writer) throw EAppError("Memoria insufficiente per estrarre " + archivePath);
  // No ARCHIVE_EXTRACT_PERM: modes are kept less the umask and the set-id bits, as tar
  // does for an ordinary user. Writing through a link that an entry made is refused.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  TMadeLinks madeLinks(root);
  while (archive_entry* entry = reader.Next()) {
    const std::string name = EntryPath(entry);
    auto parts = SafeComponents(name);
    if (!parts) RefuseEntry(name);
    if (top && !parts->empty() && parts->front() == *top) parts->erase(parts->begin());
    if (parts->empty()) continue;  // the archive's root or the stripped top folder
    const fs::path diskPath = root / Join(*parts);

    // An engine needs files, folders and links only; device nodes, pipes and sockets
    // are never made. A hard link names a file already extracted.
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK &&
        !(type == 0 && archive_entry_hardlink(entry)))
      throw EAppError(
          "L'archivio contiene una voce di tipo non ammesso (né file, né cartella, "
          "né collegamento): \"" +
          name + "\". Estrazione interrotta.");

    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !LinkStaysInside(*parts, target) || !LinkLeadsInside(root, diskPath, target))
        RefuseEntry(name);
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto linkParts = SafeComponents(hardlink);
      if (!linkParts) RefuseEntry(name);
      if (top && !linkParts->empty() && linkParts->front() == *top)
        linkParts->erase(linkParts->begin());
      if (linkParts->empty()) RefuseEntry(name);
      const fs::path linked = root / Join(*linkParts);
      // A hard link to a symbolic link is a second symbolic link, whose text is read
      // from its own folder.
      std::error_code error;
      if (fs::is_symlink(linked, error)) {
        const std::string text = fs::read_symlink(linked, error).string();
        if (error || !LinkStaysInside(*parts, text) || !LinkLeadsInside(root, diskPath, text))
          RefuseEntry(name);
      }
      archive_entry_copy_hardlink(entry, linked.c_str());
    }
    archive_entry_copy_pathname(entry, diskPath.c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      ThrowWriteFailure(name, writer.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int rc = archive_read_data_block(reader.Handle(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN)
        throw EAppError("Archivio danneggiato o non leggibile: " + archivePath + ": " +
                        ArchiveMessage(reader.Handle()));
      // A failed write() comes back as a mere warning: any answer but OK is a failure,
      // or the file would be completed with zeros.
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        ThrowWriteFailure(name, writer.get());
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      ThrowWriteFailure(name, writer.get());
    std::error_code error;
    if (fs::is_symlink(diskPath, error)) madeLinks.Add(diskPath, name);
  }
  // Applies the modes and times of folders, which wait until their content is written.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN)
    throw EAppError("Impossibile completare l'estrazione di " + archivePath + ": " +
                    ArchiveMessage(writer.get()));
  if (const auto leadingOut = madeLinks.RemoveLeadingOut()) RefuseEntry(*leadingOut);
}

void RefuseLinksLeadingOut(const std::string& folder) {
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  auto unreadable = [&] {
    return EAppError("Impossibile leggere la cartella " + folder + ": " + error.message());
  };
  if (error) throw unreadable();
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code linkError;
    if (!it->is_symlink(linkError)) continue;
    const fs::path target = fs::read_symlink(it->path(), linkError);
    if (linkError || !LinkLeadsInside(root, it->path(), target))
      RefuseEntry(it->path().lexically_relative(root).string());
  }
  if (error) throw unreadable();
}

void ExtractZip(const std::string& archivePath, const std::string& destFolder,
                const TExtractOptions& options) {
  ExtractArchive(archivePath, destFolder, options.StripTopFolder);
}

std::string ArchiveLibraryVersion() { return archive_version_string(); }
