#include "fakes/lib/ArchiveBuilder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

struct TWriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct TEntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

void Check(archive* a, int rc, const std::string& what) {
  if (rc < ARCHIVE_WARN) {
    const char* message = archive_error_string(a);
    throw std::runtime_error(what + ": " + (message ? message : "?"));
  }
}

}  // namespace

TArchiveItem TArchiveItem::File(std::string path, std::string content, int mode) {
  TArchiveItem item;
  item.Path = std::move(path);
  item.Content = std::move(content);
  item.Mode = mode;
  return item;
}

TArchiveItem TArchiveItem::Folder(std::string path, int mode) {
  TArchiveItem item;
  item.Kind = TKind::Folder;
  item.Path = std::move(path);
  item.Mode = mode;
  return item;
}

TArchiveItem TArchiveItem::Symlink(std::string path, std::string target) {
  TArchiveItem item;
  item.Kind = TKind::Symlink;
  item.Path = std::move(path);
  item.Target = std::move(target);
  item.Mode = 0777;
  return item;
}

TArchiveItem TArchiveItem::Hardlink(std::string path, std::string target) {
  TArchiveItem item;
  item.Kind = TKind::Hardlink;
  item.Path = std::move(path);
  item.Target = std::move(target);
  return item;
}

TArchiveItem TArchiveItem::Special(TKind kind, std::string path) {
  TArchiveItem item;
  item.Kind = kind;
  item.Path = std::move(path);
  return item;
}

void WriteArchive(const std::string& path, TArchiveFormat format,
                  const std::vector<TArchiveItem>& items) {
  std::unique_ptr<archive, TWriterDeleter> writer(archive_write_new());
  archive* a = writer.get();
  if (format == TArchiveFormat::Zip) {
    Check(a, archive_write_set_format_zip(a), "zip");
  } else {
    Check(a, archive_write_set_format_pax_restricted(a), "tar");
    if (format == TArchiveFormat::TarGz)
      Check(a, archive_write_add_filter_gzip(a), "gzip");
    else
      Check(a, archive_write_set_bytes_in_last_block(a, 1), "block");
  }
  Check(a, archive_write_open_filename(a, path.c_str()), "open " + path);
  std::string buffer;
  for (const auto& item : items) {
    if (format == TArchiveFormat::Zip) {
      Check(a,
            item.Stored ? archive_write_zip_set_compression_store(a)
                        : archive_write_zip_set_compression_deflate(a),
            "compression");
    }
    std::unique_ptr<archive_entry, TEntryDeleter> entry(archive_entry_new());
    archive_entry* e = entry.get();
    archive_entry_set_pathname(e, item.Path.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(item.Mode));
    archive_entry_set_mtime(e, 1700000000, 0);
    const int64_t size =
        item.GeneratedSize >= 0 ? item.GeneratedSize : static_cast<int64_t>(item.Content.size());
    switch (item.Kind) {
      case TArchiveItem::TKind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, size);
        break;
      case TArchiveItem::TKind::Folder: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TArchiveItem::TKind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.Target.c_str());
        break;
      case TArchiveItem::TKind::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.Target.c_str());
        archive_entry_set_size(e, 0);
        break;
      case TArchiveItem::TKind::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case TArchiveItem::TKind::CharDevice:
      case TArchiveItem::TKind::BlockDevice:
        archive_entry_set_filetype(
            e, item.Kind == TArchiveItem::TKind::CharDevice ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdev(e, makedev(8, 0));
        break;
    }
    Check(a, archive_write_header(a, e), "header " + item.Path);
    if (item.Kind != TArchiveItem::TKind::File) continue;
    if (item.GeneratedSize < 0) {
      if (!item.Content.empty() &&
          archive_write_data(a, item.Content.data(), item.Content.size()) < 0)
        Check(a, ARCHIVE_FATAL, "data " + item.Path);
      continue;
    }
    for (int64_t offset = 0; offset < size;) {
      buffer.resize(static_cast<std::size_t>(std::min<int64_t>(1 << 20, size - offset)));
      item.Generate(offset, buffer);
      if (archive_write_data(a, buffer.data(), buffer.size()) < 0)
        Check(a, ARCHIVE_FATAL, "data " + item.Path);
      offset += static_cast<int64_t>(buffer.size());
    }
  }
  Check(a, archive_write_close(a), "close " + path);
}

void WriteGzip(const std::string& path, const std::string& bytes) {
  std::unique_ptr<archive, TWriterDeleter> writer(archive_write_new());
  archive* a = writer.get();
  Check(a, archive_write_set_format_raw(a), "raw");
  Check(a, archive_write_add_filter_gzip(a), "gzip");
  Check(a, archive_write_open_filename(a, path.c_str()), "open " + path);
  std::unique_ptr<archive_entry, TEntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), "data");
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<int64_t>(bytes.size()));
  Check(a, archive_write_header(a, entry.get()), "header " + path);
  if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0)
    Check(a, ARCHIVE_FATAL, "data " + path);
  Check(a, archive_write_close(a), "close " + path);
}
