/*
 * Gives each server run its own log file in one folder and keeps both the folder and each file
 * bounded. BeginRun closes any earlier file, then creates a new, uniquely named one with an
 * exclusive open. It then calls Prune, which lists the run logs through ServerLogFiles, sorted by
 * stamp and then sequence, and deletes the oldest beyond FKeep. Write counts bytes in FWritten;
 * past FMaxBytes, KeepTail copies the newest half into a new file that replaces the old one. Any
 * write failure goes through Fail, which sets FError and closes the file, so later writes do
 * nothing.
 */
#include "core/uServerLogFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "server-";
constexpr const char* kSuffix = ".log";

bool AllDigits(const std::string& text, std::size_t from, std::size_t count) {
  // This bounds check comes before any indexing, so a short name fails rather than reading past
  // its end.
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Orders the run logs by time: the stamp, then the number of a same-second run
// (none counts as 1).
struct TLogName {
  std::string Stamp;
  unsigned long Sequence = 1;
};

bool ParseLogName(const std::string& name, TLogName& out) {
  // server-YYYYMMDD-HHMMSS[-N].log
  const std::string prefix = kPrefix, suffix = kSuffix;
  // 15 is the length of "YYYYMMDD-HHMMSS", so the shortest name is the prefix, stamp and suffix
  // alone.
  if (name.size() < prefix.size() + 15 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::size_t at = prefix.size();
  // Only the digit layout is checked, not whether the digits form a real time.
  if (!AllDigits(name, at, 8) || name[at + 8] != '-' || !AllDigits(name, at + 9, 6)) return false;
  out.Stamp = name.substr(at, 15);
  const std::size_t rest = at + 15, restEnd = name.size() - suffix.size();
  if (rest == restEnd) {
    out.Sequence = 1;
    return true;
  }
  // The suffix must be '-' plus 1 to 5 digits, so std::stoul cannot overflow. "-" alone or "-x" is
  // not a run log.
  if (name[rest] != '-' || restEnd - rest < 2 || restEnd - rest > 6 ||
      !AllDigits(name, rest + 1, restEnd - rest - 1))
    return false;
  out.Sequence = std::stoul(name.substr(rest + 1, restEnd - rest - 1));
  return true;
}

}  // namespace

std::string LogStamp(const std::tm& time) {
  char buffer[32];
  // strftime returns 0 when the text does not fit. A stamp of zeros keeps a name that ParseLogName
  // still accepts.
  if (std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &time) == 0) return "00000000-000000";
  return buffer;
}

std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LogStamp(local);
}

std::vector<std::string> ServerLogFiles(const std::string& folder) {
  std::vector<std::pair<TLogName, std::string>> found;
  std::error_code ec;
  // Any error ends the listing quietly, so a missing folder gives an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    TLogName name;
    if (it->is_regular_file(ec) && ParseLogName(it->path().filename().string(), name))
      found.emplace_back(name, it->path().string());
  }
  // Stamps are fixed-width digits, so string order is time order. The sequence is compared as a
  // number, so "-10" sorts after "-9".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.Stamp != b.first.Stamp) return a.first.Stamp < b.first.Stamp;
    return a.first.Sequence < b.first.Sequence;
  });
  std::vector<std::string> paths;
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

TServerLogFile::TServerLogFile(std::string logFolder, std::size_t keep, TStampSource stamp,
                               std::uint64_t maxBytes)
    : FFolder(std::move(logFolder)),
      FKeep(std::max<std::size_t>(keep, 1)),
      FStamp(std::move(stamp)),
      FMaxBytes(std::max<std::uint64_t>(maxBytes, 1024)) {}

TServerLogFile::~TServerLogFile() { EndRun(); }

bool TServerLogFile::BeginRun() {
  EndRun();
  FError.clear();
  FPath.clear();
  std::error_code ec;
  fs::create_directories(FFolder, ec);
  if (ec) {
    FError = "Impossibile creare la cartella dei log \"" + FFolder + "\".";
    return false;
  }
  const std::string stamp = FStamp();
  // Tries the plain name, then "-2" up to "-1000". Open mode "wx" fails with EEXIST on a taken
  // name, which moves to the next number; any other error stops the loop.
  for (int n = 1; n <= 1000 && !FFile; ++n) {
    std::string name = kPrefix + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + kSuffix;
    FPath = (fs::path(FFolder) / name).string();
    // "x": never append to, or overwrite, the file of another run.
    FFile.reset(std::fopen(FPath.c_str(), "wx"));
    if (!FFile && errno != EEXIST) break;
  }
  if (!FFile) {
    FError = "Impossibile creare il file di log \"" + FPath + "\".";
    return false;
  }
  FWritten = 0;
  // Pruning runs after the open, so the new file is listed and counts toward FKeep.
  Prune();
  return true;
}

void TServerLogFile::Write(const std::string& line) {
  if (!FFile) return;
  if (std::fwrite(line.data(), 1, line.size(), FFile.get()) != line.size() ||
      std::fputc('\n', FFile.get()) == EOF) {
    Fail();
    return;
  }
  FWritten += line.size() + 1;
  if (FWritten > FMaxBytes) KeepTail();
}

void TServerLogFile::KeepTail() {
  // Flushing first lets the reader below see every line written so far.
  Flush();
  if (!FFile) return;
  const std::string temporary = FPath + ".tmp";
  bool ok = false;
  {
    std::unique_ptr<std::FILE, TFileClose> in(std::fopen(FPath.c_str(), "rb"));
    // Open mode "wbx" refuses an existing .tmp file; out is then null and the trim fails.
    std::unique_ptr<std::FILE, TFileClose> out(std::fopen(temporary.c_str(), "wbx"));
    // The read starts at FWritten - FMaxBytes/2. With a 1024-byte limit and 1030 bytes written it
    // starts at 518, keeping about 512 bytes after the skipped partial line.
    if (in && out &&
        std::fseek(in.get(), static_cast<long>(FWritten - FMaxBytes / 2), SEEK_SET) == 0) {
      // From the first whole line on.
      int c = 0;
      while ((c = std::fgetc(in.get())) != EOF && c != '\n') {
      }
      const std::string note =
          "(righe precedenti tolte: il file tiene l'ultima parte dell'output)\n";
      ok = std::fwrite(note.data(), 1, note.size(), out.get()) == note.size();
      std::vector<char> buffer(64 * 1024);
      std::size_t count = 0;
      while (ok && (count = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0)
        ok = std::fwrite(buffer.data(), 1, count, out.get()) == count;
      ok = ok && !std::ferror(in.get()) && std::fflush(out.get()) == 0;
    }
  }
  std::error_code ec;
  // The rename puts the new content under FPath. On any failure the temporary file is removed and
  // logging stops through Fail.
  if (ok) fs::rename(temporary, FPath, ec);
  if (!ok || ec) {
    fs::remove(temporary, ec);
    Fail();
    return;
  }
  // The old file is gone from its name: go on in the new one.
  FFile.reset(std::fopen(FPath.c_str(), "ab"));
  if (!FFile) {
    Fail();
    return;
  }
  // FWritten restarts from the new file's size, the note plus the kept tail, so the next trim
  // comes after roughly another half.
  FWritten = static_cast<std::uint64_t>(fs::file_size(FPath, ec));
}

void TServerLogFile::Flush() {
  if (FFile && std::fflush(FFile.get()) != 0) Fail();
}

void TServerLogFile::EndRun() {
  if (!FFile) return;
  Flush();
  // release hands the pointer to fclose so the unique_ptr does not close it again. A failing
  // close, which can lose buffered data, is reported in FError.
  if (FFile && std::fclose(FFile.release()) != 0) {
    FError = "Impossibile scrivere il file di log \"" + FPath + "\".";
  }
}

void TServerLogFile::Fail() {
  FError = "Impossibile scrivere il file di log \"" + FPath + "\".";
  // reset closes the file, so IsOpen turns false and Write returns at once.
  FFile.reset();
}

void TServerLogFile::Prune() {
  std::vector<std::string> files = ServerLogFiles(FFolder);
  if (files.size() <= FKeep) return;
  // The oldest first; a file that cannot be removed only stays behind.
  for (std::size_t i = 0; i + FKeep < files.size(); ++i) {
    // The current run's file is never removed, even when it sorts among the oldest.
    if (files[i] == FPath) continue;
    std::error_code ec;
    fs::remove(files[i], ec);
  }
}
