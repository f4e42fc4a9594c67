#pragma once
// What the names of model files and repositories tell, and the figures listed beside them.
// The hub's listing, the download and the local model library all read names this way.

#include <cstdint>
#include <string>

// The file-name part of a path inside a repository: what follows the last '/', '\' or ':'
// ("Q4_K_M/model-00001-of-00002.gguf" gives "model-00001-of-00002.gguf"). A download saves
// the file under this name directly in the models folder, and it is looked for there.
std::string RepoFileName(const std::string& repoPath);

// The parameter count in the name part of a repository id or in a file name ("7B",
// "1.5B"), or "N/D". The owner is not read: "team7b/tiny" gives "N/D".
std::string ExtractParamSize(const std::string& repoId);
// The quantisation label right before ".gguf" ("Q4_K_M", "F16"), or "N/D".
std::string ExtractQuant(const std::string& fileName);

// "2 KB", "700 MB", "4.36 GB" (powers of 1024, regional decimal separator).
std::string FormatBytes(int64_t bytes);
// "999", "15.7K", "2.3M", "1.2G" (powers of 1000, one decimal rounded half away from zero,
// regional decimal separator). The unit follows the rounded figure: 999,999 gives "1.0M".
std::string FormatCount(int64_t count);
