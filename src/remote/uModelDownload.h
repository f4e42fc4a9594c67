#pragma once
// Downloading one GGUF file of a Hugging Face repository into the models folder.

#include <string>
#include <vector>

#include "platform/uErrors.h"
#include "remote/uDownloadFile.h"
#include "remote/uHfHub.h"

// A model download stopped so that it can go on later. Thrown by a cancel test of the
// downloads below (PausableCallbacks), it ends the download at once as a cancel does, but
// the partial file stays with its validator for the next download of the same file,
// which resumes it. It is an EAbort, so a worker reports the download as cancelled.
class EPaused : public EAbort {};

// `callbacks` whose cancel test throws EPaused once `isPaused` answers true.
TWorkCallbacks PausableCallbacks(TWorkCallbacks callbacks, TCancelTest isPaused);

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
// cannot be made. Paused (EPaused), it keeps the partial file when the server gave it a
// validator to resume with and removes it otherwise, the log saying which. `options`
// carries the rest (retry pause, lock wait); its size, checksum, token and log are taken
// from `file`, the environment and `callbacks`.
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

// What a download of the model `files` (one file, or a split set's parts in part order)
// would go on from: the bytes of the parts already whole and of the partial files that
// can be resumed (those with a validator). 0 when the model is whole, when nothing of it
// is there, or when `modelsFolder` is empty. A partial file in use by a download counts
// as none. Reads the folder.
int64_t ResumableBytes(const std::vector<THfFile>& files, const std::string& modelsFolder);

// Removes what ResumableBytes counts: the partial files of the model and, of a split set
// not yet whole, the parts already there. A whole model is left alone. Throws EAppError
// when a partial file is in use by a download or a file cannot be removed.
void DiscardPartialModel(const std::vector<THfFile>& files, const std::string& modelsFolder);
