#pragma once
// Downloading one GGUF file of a Hugging Face repository into the models folder.

#include <string>
#include <vector>

#include "remote/uDownloadFile.h"
#include "remote/uHfHub.h"

// Where a repository file lands: RepoFileName(fileName) (core/uModelNames.h) directly in
// `modelsFolder` (folders inside the repository are not recreated), or the bare name when
// the folder is empty. Throws EAppError "Invalid characters in path" for control characters
// in either, and "Nome di file non valido: <fileName>" when no usable name is left.
std::string ModelDestination(const std::string& fileName, const std::string& modelsFolder);

// Creates the models folder when missing and downloads the file to ModelDestination;
// a file already there is replaced once the new one has arrived whole and matches the
// listed size and SHA-256 (when the index published them). The Hugging Face token, when
// there is one, goes to the hub's host only. Logs "Download modello: <fileName>..." and
// "Modello salvato in: <path>". Returns the final path. Throws like ModelDestination
// and DownloadFile (EAbort when cancelled), and std::filesystem_error when the folder
// cannot be made. `options` carries the rest (retry pause, lock wait); its size,
// checksum, token and log are taken from `file`, the environment and `callbacks`.
std::string DownloadModel(const THfRepo& repo, const THfFile& file, const std::string& modelsFolder,
                          const TWorkCallbacks& callbacks, TDownloadOptions options = {});
// The same for a file known by its name only: nothing to verify it against.
std::string DownloadModel(const THfRepo& repo, const std::string& fileName,
                          const std::string& modelsFolder, const TWorkCallbacks& callbacks);

// A split model: every part (in part order, as listed) into the models folder, one after
// the other, each resumable and verified as DownloadModel's file. A part already there
// with its listed size is kept and not fetched again, so a set that failed halfway goes
// on where it stopped; the parts still to fetch must all fit in the free space before the
// first one starts. Progress covers the whole set when every part's size is listed,
// else it is each part's own. Returns the first part's path, the file llama-server is
// given. Throws like DownloadModel, and EAppError for an empty list.
std::string DownloadModelSet(const THfRepo& repo, const std::vector<THfFile>& parts,
                             const std::string& modelsFolder, const TWorkCallbacks& callbacks,
                             const TDownloadOptions& options = {});
