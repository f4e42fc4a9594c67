#pragma once
// Path and folder rules of the program, on a POSIX file system.

#include <string>

inline constexpr char kPathDelim = '/';

// Folder of the running executable, with a trailing delimiter.
std::string AppDir();

// Where the settings, the engines and the models live; chosen once at start.
struct TDataFolders {
  // Everything beside the executable; otherwise the user's own folders.
  bool Portable = true;
  // Holds config.ini. With a trailing delimiter.
  std::string ConfigFolder;
  // Holds the engines (bin), the default models folder and the logs. With a trailing delimiter.
  std::string DataFolder;
};

// Everything in `programFolder`.
TDataFolders PortableFolders(const std::string& programFolder);
// Portable when `programFolder` is writable and not under /usr (installed); otherwise
// $XDG_CONFIG_HOME/tovimere/ and $XDG_DATA_HOME/tovimere/ (~/.config and ~/.local/share
// when unset).
TDataFolders ChooseDataFolders(const std::string& programFolder);
// A real attempt: a file can be created in `folder` (and is removed again). Permission
// bits alone would say yes to root on a read-only copy.
bool IsFolderWritable(const std::string& folder);
// The XDG base folders, with a trailing delimiter: the variable when it holds an absolute
// path, else the default under the home folder.
std::string UserConfigHome();
std::string UserDataHome();

// Joins two parts; never doubles a delimiter that `first` already ends with.
std::string PathJoin(const std::string& first, const std::string& second);
// Adds a trailing delimiter when missing (the empty text stays empty).
std::string IncludeTrailingDelimiter(const std::string& path);

// Rooted: starts with a delimiter (slash or backslash), or has a drive colon second.
bool IsPathRooted(const std::string& path);
// Characters a path may not hold here: control characters.
bool HasInvalidPathChars(const std::string& path);

// Resolves "." and ".." components lexically (no file system access).
std::string NormalizePath(const std::string& path);

// The folder part with its trailing delimiter ("/srv/llama-server" -> "/srv/").
std::string ExtractFilePath(const std::string& path);
// The last component ("/srv/llama-server" -> "llama-server").
std::string ExtractFileName(const std::string& path);

// A file (or a link to one) exists at `path`; a folder does not count.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// The user's temporary folder, with a trailing delimiter.
std::string TempFolder();

// Number of logical processors online, at least 1.
int LogicalProcessorCount();

// This user's account number as text: keeps per-user names (sockets, locks) apart.
std::string UserIdentity();
