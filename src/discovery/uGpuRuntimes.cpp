/*
 * Finds which GPU runtime libraries are installed by building the dynamic loader's folder list and
 * scanning those folders for library file names. RuntimeLibraryFolders gathers folders in search
 * order: LD_LIBRARY_PATH or its override, /etc/ld.so.conf with its includes, fixed usual folders,
 * then /opt/rocm* lib folders. AddFolder removes duplicates, and every file access goes through
 * Rooted so that a tree under the configured root stands in for "/". DetectGpuRuntimes matches
 * file names into a TGpuRuntimes, and the remaining functions only read that result to answer
 * readiness and build the Italian messages.
 */
#include "discovery/uGpuRuntimes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "core/uText.h"
#include "platform/uFileSystem.h"
#include "platform/uPaths.h"

namespace {

// Where the loader looks when ld.so.conf says nothing more.
const char* const kUsualFolders[] = {"/lib",
                                     "/usr/lib",
                                     "/lib64",
                                     "/usr/lib64",
                                     "/usr/local/lib",
                                     "/lib/x86_64-linux-gnu",
                                     "/usr/lib/x86_64-linux-gnu"};

// An empty root or "/" leaves the path as is; otherwise a leading slash is dropped before joining,
// so an absolute path lands under the root instead of replacing it.
std::string Rooted(const TGpuRuntimeOptions& options, const std::string& path) {
  if (options.Root.empty() || options.Root == "/") return path;
  return PathJoin(options.Root, path.empty() || path[0] != '/' ? path : path.substr(1));
}

// Trailing slashes are trimmed but a lone "/" is kept, so "/usr/lib/" and "/usr/lib" count as one;
// only unseen folders are appended, so a folder's first mention fixes its place in the order.
void AddFolder(std::vector<std::string>& folders, std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder[0] != '/') return;  // the loader ignores relative entries too
  if (std::find(folders.begin(), folders.end(), folder) == folders.end())
    folders.push_back(std::move(folder));
}

// A shell-style name with at most one '*' ("*.conf").
bool NameFits(const std::string& name, const std::string& pattern) {
  // The size check keeps head and tail from overlapping, so "a*a" does not fit "a"; a second star
  // stays literal in the tail.
  const std::size_t star = pattern.find('*');
  if (star == std::string::npos) return name == pattern;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

// The folders an ld.so.conf file lists, following its "include" lines (a file, or a
// folder's files by a pattern in the last part). `depth` stops include loops.
void ReadLoaderConfig(const TGpuRuntimeOptions& options, const std::string& path,
                      std::vector<std::string>& folders, int depth) {
  // Chains deeper than depth 8 are dropped silently, which also ends a file that includes itself.
  if (depth > 8) return;
  // A missing file leaves the stream failed, so the loop reads nothing and adds no folder.
  std::ifstream in(Rooted(options, path));
  std::string line;
  while (std::getline(in, line)) {
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    // The keyword counts only when followed by whitespace; "include/x" falls through as a folder
    // line, which AddFolder then drops as relative.
    if (line.starts_with("include") && line.size() > 7 &&
        std::isspace(static_cast<unsigned char>(line[7]))) {
      std::string target = Trim(line.substr(8));
      if (target.empty()) continue;
      // A relative target is joined to ExtractFilePath of the including file.
      if (target[0] != '/') target = PathJoin(ExtractFilePath(path), target);
      const std::size_t slash = target.rfind('/');
      // The last path part is the pattern, so a plain file include works too: a star-less pattern
      // fits only its exact name in the folder's listing.
      const std::string folder = target.substr(0, slash), pattern = target.substr(slash + 1);
      std::vector<std::string> names = ListFolderNames(Rooted(options, folder));
      // Matches are read in sorted name order, so the folder order does not depend on the listing
      // order.
      std::sort(names.begin(), names.end());
      for (const std::string& name : names)
        if (NameFits(name, pattern))
          ReadLoaderConfig(options, PathJoin(folder, name), folders, depth + 1);
      continue;
    }
    AddFolder(folders, line);
  }
}

// The number after `prefix` up to the next dot or the end ("7" of "libamdhip64.so.7.0").
std::optional<int> MajorAfter(const std::string& name, const std::string& prefix) {
  // The digits must number 1 to 6 and end the name or be followed by '.': "libamdhip64.so.6.1.2"
  // gives 6, while "libamdhip64.so." or "libamdhip64.so.6a" give nullopt; the cap keeps stoi
  // within int range.
  if (!name.starts_with(prefix)) return std::nullopt;
  std::size_t end = prefix.size();
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  if (end == prefix.size() || end - prefix.size() > 6) return std::nullopt;
  if (end < name.size() && name[end] != '.') return std::nullopt;
  return std::stoi(name.substr(prefix.size(), end - prefix.size()));
}

}  // namespace

std::vector<std::string> RuntimeLibraryFolders(const TGpuRuntimeOptions& options) {
  std::vector<std::string> folders;
  std::string extra;
  // An explicit LdLibraryPath, even an empty one, replaces the environment variable.
  if (options.LdLibraryPath) {
    extra = *options.LdLibraryPath;
  } else if (const char* value = std::getenv("LD_LIBRARY_PATH")) {
    extra = value;
  }
  // "<=" visits the empty field after a trailing ':' and the one in an empty string; AddFolder
  // discards such pieces, so "a::b" yields "a" then "b".
  for (std::size_t start = 0; start <= extra.size();) {
    std::size_t end = extra.find(':', start);
    if (end == std::string::npos) end = extra.size();
    AddFolder(folders, extra.substr(start, end - start));
    start = end + 1;
  }
  ReadLoaderConfig(options, "/etc/ld.so.conf", folders, 0);
  for (const char* folder : kUsualFolders) AddFolder(folders, folder);
  // ROCm's own folders, also when the loader was not told about them.
  std::vector<std::string> opt = ListFolderNames(Rooted(options, "/opt"));
  // Sorted so that, for example, /opt/rocm precedes /opt/rocm-6.1 whatever the listing order.
  std::sort(opt.begin(), opt.end());
  for (const std::string& name : opt) {
    // Any /opt entry starting with "rocm" counts; the stored paths stay unrooted.
    if (!name.starts_with("rocm")) continue;
    AddFolder(folders, "/opt/" + name + "/lib");
    AddFolder(folders, "/opt/" + name + "/lib64");
  }
  return folders;
}

TGpuRuntimes DetectGpuRuntimes(const TGpuRuntimeOptions& options) {
  TGpuRuntimes runtimes;
  for (const std::string& folder : RuntimeLibraryFolders(options)) {
    const std::string rooted = Rooted(options, folder);
    for (const std::string& name : ListFolderNames(rooted)) {
      if (!name.starts_with("lib")) continue;
      // A dangling link is no library.
      if (!FileExists(PathJoin(rooted, name))) continue;
      // The tests are exclusive per name and run in this order; an OpenVINO name needs at least
      // one character after "libopenvino.so." (size > 15), and TBB counts only for major 12.
      if (const auto major = MajorAfter(name, "libamdhip64.so."))
        runtimes.RocmMajors.push_back(*major);
      else if (name.starts_with("libopenvino.so.") && name.size() > 15)
        runtimes.OpenVino = true;
      else if (MajorAfter(name, "libtbb.so.") == 12)
        runtimes.Tbb12 = true;
    }
  }
  // The same major can come from several files or folders (.so.6 and .so.6.1.0); sort then unique
  // leaves each once, ascending.
  std::sort(runtimes.RocmMajors.begin(), runtimes.RocmMajors.end());
  runtimes.RocmMajors.erase(std::unique(runtimes.RocmMajors.begin(), runtimes.RocmMajors.end()),
                            runtimes.RocmMajors.end());
  return runtimes;
}

// Without a wanted major any HIP library suffices; with one, only that exact major.
bool HasRocmRuntime(const TGpuRuntimes& runtimes, std::optional<int> major) {
  if (!major) return !runtimes.RocmMajors.empty();
  return std::find(runtimes.RocmMajors.begin(), runtimes.RocmMajors.end(), *major) !=
         runtimes.RocmMajors.end();
}

bool HasOpenVinoRuntime(const TGpuRuntimes& runtimes) {
  // OpenVINO needs both its own library and TBB 12; either one alone is not ready.
  return runtimes.OpenVino && runtimes.Tbb12;
}

bool RuntimeReady(TLlamaBackend backend, const TGpuRuntimes& runtimes,
                  std::optional<int> rocmMajor) {
  switch (backend) {
    case TLlamaBackend::lbRocm: return HasRocmRuntime(runtimes, rocmMajor);
    case TLlamaBackend::lbOpenVino: return HasOpenVinoRuntime(runtimes);
    default: return true;
  }
}

std::string MissingRuntimeText(TLlamaBackend backend, const TGpuRuntimes& runtimes,
                               std::optional<int> rocmMajor) {
  // Ready backends, including those that need no runtime, give empty text.
  if (RuntimeReady(backend, runtimes, rocmMajor)) return {};
  if (backend == TLlamaBackend::lbRocm) {
    // With major 7 this gives "ROCm 7" and "libamdhip64.so.7"; without a major, "ROCm" and
    // "libamdhip64.so".
    const std::string which = rocmMajor ? "ROCm " + std::to_string(*rocmMajor) : "ROCm";
    const std::string library =
        "libamdhip64.so" + (rocmMajor ? "." + std::to_string(*rocmMajor) : std::string());
    return "Installa prima il runtime " + which + " di AMD (" + library +
           ", di solito in /opt/rocm): senza, il motore ROCm non vede la GPU.";
  }
  // Only OpenVINO gets here, as every other non-ROCm backend is ready; when both parts are missing
  // they are joined by " e ".
  std::string missing;
  if (!runtimes.OpenVino) missing = "il runtime OpenVINO di Intel (libopenvino)";
  if (!runtimes.Tbb12) missing += std::string(missing.empty() ? "" : " e ") + "libtbb12";
  return "Installa prima " + missing + ": senza, il motore OpenVINO non si avvia.";
}

std::string RuntimeStateWords(TLlamaBackend backend, const TGpuRuntimes& runtimes,
                              std::optional<int> rocmMajor) {
  // Backends other than ROCm and OpenVINO get empty text, not "runtime presente".
  if (backend != TLlamaBackend::lbRocm && backend != TLlamaBackend::lbOpenVino) return {};
  return RuntimeReady(backend, runtimes, rocmMajor) ? "runtime presente" : "runtime mancante";
}
