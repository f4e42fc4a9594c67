#pragma once
// Path and folder rules of the program, on a POSIX file system.

#include <string>

inline constexpr char kPathDelim = '/';

// Folder of the running executable, with a trailing delimiter.
std::string AppDir();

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
