#pragma once
// The files of a model on disk: what deleting a library entry removes, the deletion
// itself, and whether a repository file is already in the models folder.

#include <cstdint>
#include <string>
#include <vector>

struct TLibraryEntry;  // uModelLibrary.h

// What deleting an entry removes, or why it must not be deleted.
struct TDeletionPlan {
  // Full paths: the file, or every part of a split set found; the projector only when
  // asked for.
  std::vector<std::string> Files;
  // Italian; empty when the deletion may go ahead.
  std::string Refusal;

  bool Allowed() const { return Refusal.empty(); }
};

// Refused when any file to delete is one the server is using (`pathsInUse`: the running
// model and its projector; the same file reached by another path counts).
TDeletionPlan PlanModelDeletion(const TLibraryEntry& entry, bool withProjector,
                                const std::vector<std::string>& pathsInUse);

struct TDeletionResult {
  bool Ok = false;
  // The files removed (a file already gone is not listed and is no error).
  std::vector<std::string> Deleted;
  // Italian, when not Ok: which file could not be removed, why, and what was left as is.
  std::string Error;
};

// Removes `files` as one unit: each is first renamed beside itself; when a rename fails
// the renamed ones are put back and nothing is deleted. Only then are they removed.
TDeletionResult DeleteModelFiles(const std::vector<std::string>& files);

// The name a file takes between the two steps of DeleteModelFiles.
std::string DeletionTempName(const std::string& path);

// Whether a repository file is already in the models folder, where a download puts it
// (RepoFileName(repoFileName), directly in `modelsFolder`) with the size the repository
// lists. For a split set's first part ("x-00001-of-00003.gguf") every part must be there
// and `expectedSize` is the set's total. An `expectedSize` of 0 or less (not listed) asks
// for presence only.
bool IsAlreadyDownloaded(const std::string& modelsFolder, const std::string& repoFileName,
                         int64_t expectedSize);
