#pragma once
// The engine folders of one backend under the engine root and the moves between them:
// a new build is unpacked into a hidden staging folder, checked, and only then takes
// the current build's place; the build it replaces is kept as the previous one, which
// can be swapped back.
//
//   bin/<backend>            the engine in use
//   bin/<backend>.previous   the build it replaced
//   bin/.<backend>.new       staging of an installation under way (or left by a crash)

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "core/uAppConfig.h"

class TEngineStore {
 public:
  TEngineStore(const std::string& binRoot, TLlamaBackend backend);

  std::string CurrentFolder() const { return FCurrent.string(); }
  std::string PreviousFolder() const { return FPrevious.string(); }
  std::string StagingFolder() const { return FStaging.string(); }

  bool HasPrevious() const;

  // Removes what an interrupted installation or swap left (the staging folder and the
  // store's own temporary names). Throws EAppError when it cannot.
  void RemoveLeftovers();
  // Removes leftovers and creates an empty staging folder; returns it.
  std::string PrepareStaging();
  // Removes the staging folder, reporting nothing (used on the failure paths).
  void DiscardStaging() noexcept;

  // The staged build becomes the current one; the current one, if any, becomes the
  // previous one (an older previous is removed). When a step fails, what was moved is
  // moved back, so the current engine is as it was, the staging folder is removed, and
  // EAppError says which step failed.
  void PromoteStaging();

  // Swaps the previous build and the current one (the current one becomes the
  // previous). When a step fails, what was moved is moved back and EAppError says
  // which step failed; without a previous build, EAppError.
  void RestorePrevious();

  // How folders are renamed; tests put failures in.
  using TRenameProc = std::function<void(const std::filesystem::path& from,
                                         const std::filesystem::path& to, std::error_code& ec)>;
  TRenameProc Rename;

 private:
  std::string BackendName() const;
  // Renames or throws `what` with the system's reason.
  void RenameOrThrow(const std::filesystem::path& from, const std::filesystem::path& to,
                     const std::string& what);
  // Undo moves: failures are collected into `failures`, never thrown.
  void Undo(const std::filesystem::path& from, const std::filesystem::path& to,
            std::string& failures) noexcept;

  TLlamaBackend FBackend;
  std::filesystem::path FRoot;
  std::filesystem::path FCurrent;
  std::filesystem::path FPrevious;
  std::filesystem::path FStaging;
  std::filesystem::path FOldPrevious;  // a replaced previous build, until it is removed
  std::filesystem::path FSwap;         // the current build during a swap
};

// When `folder` holds exactly one entry and it is a folder (an archive unpacked with
// its top folder), that folder's content takes the place of `folder`'s by renames, not
// copies. True when it did. Throws EAppError when a rename fails.
bool LiftSingleTopFolder(const std::string& folder);
