#include "core/uServerLogFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "server-";
constexpr const char* kSuffix = ".log";

bool AllDigits(const std::string& text, std::size_t from, std::size_t count) {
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
  if (name.size() < prefix.size() + 15 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::size_t at = prefix.size();
  if (!AllDigits(name, at, 8) || name[at + 8] != '-' || !AllDigits(name, at + 9, 6)) return false;
  out.Stamp = name.substr(at, 15);
  const std::size_t rest = at + 15, restEnd = name.size() - suffix.size();
  if (rest == restEnd) {
    out.Sequence = 1;
    return true;
  }
  if (name[rest] != '-' || restEnd - rest < 2 || restEnd - rest > 6 ||
      !AllDigits(name, rest + 1, restEnd - rest - 1))
    return false;
  out.Sequence = std::stoul(name.substr(rest + 1, restEnd - rest - 1));
  return true;
}

}  // namespace

std::string LogStamp(const std::tm& time) {
  char buffer[32];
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
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    TLogName name;
    if (it->is_regular_file(ec) && ParseLogName(it->path().filename().string(), name))
      found.emplace_back(name, it->path().string());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.Stamp != b.first.Stamp) return a.first.Stamp < b.first.Stamp;
    return a.first.Sequence < b.first.Sequence;
  });
  std::vector<std::string> paths;
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

TServerLogFile::TServerLogFile(std::string logFolder, std::size_t keep, TStampSource stamp)
    : FFolder(std::move(logFolder)),
      FKeep(std::max<std::size_t>(keep, 1)),
      FStamp(std::move(stamp)) {}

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
  Prune();
  return true;
}

void TServerLogFile::Write(const std::string& line) {
  if (!FFile) return;
  if (std::fwrite(line.data(), 1, line.size(), FFile.get()) != line.size() ||
      std::fputc('\n', FFile.get()) == EOF)
    Fail();
}

void TServerLogFile::Flush() {
  if (FFile && std::fflush(FFile.get()) != 0) Fail();
}

void TServerLogFile::EndRun() {
  if (!FFile) return;
  Flush();
  if (FFile && std::fclose(FFile.release()) != 0) {
    FError = "Impossibile scrivere il file di log \"" + FPath + "\".";
  }
}

void TServerLogFile::Fail() {
  FError = "Impossibile scrivere il file di log \"" + FPath + "\".";
  FFile.reset();
}

void TServerLogFile::Prune() {
  std::vector<std::string> files = ServerLogFiles(FFolder);
  if (files.size() <= FKeep) return;
  // The oldest first; a file that cannot be removed only stays behind.
  for (std::size_t i = 0; i + FKeep < files.size(); ++i) {
    if (files[i] == FPath) continue;
    std::error_code ec;
    fs::remove(files[i], ec);
  }
}
