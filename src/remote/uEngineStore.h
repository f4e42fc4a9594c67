#pragma once
// The engine folders of one backend under the engine root and the moves between them:
// a new build is unpacked into a hidden staging folder, checked, and only then takes
// the current build's place; the build it replaces is kept as the previous one, which
// can be swapped back.
//
//   bin/<backend>                  the engine in use
//   bin/<backend>.previous         the build it replaced
//   bin/.<backend>.new             staging of an installation under way (or left by a crash)
//   bin/.<backend>.ready           a checked build whose promotion has begun
//   bin/.<backend>.previous.old    the previous build, set aside during a promotion
//   bin/.<backend>.swap            the current build, set aside during a restore
//
// A swap is a few renames, and a kill can come between any two. Each temporary name
// tells which swap was under way and how far it went, so the next installation or
// restore (RemoveLeftovers) undoes it from the names alone: until its last rename a
// promotion or a restore counts as not done. At every moment the build in use is whole
// under <backend> or <backend>.previous.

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

  // Whether there is a previous build to restore, once an interrupted swap is undone.
  bool HasPrevious() const;

  // Undoes a promotion or a restore that a kill cut short (every build back under the
  // name it had before it began) and removes what an interrupted installation left (the
  // staging folder, a set-aside previous build whose promotion ended). Throws EAppError
  // when it cannot.
  void RemoveLeftovers();
  // Removes leftovers and creates an empty staging folder; returns it.
  std::string PrepareStaging();
  // Removes the staging folder, reporting nothing (used on the failure paths).
  void DiscardStaging() noexcept;

  // The staged build becomes the current one; the current one, if any, becomes the
  // previous one (an older previous is removed; without a current build the previous
  // one stays). When a step fails, what was moved is moved back, so the current engine
  // is as it was, the staging folder is removed, and EAppError says which step failed.
  void PromoteStaging();

  // Undoes an interrupted swap first, then swaps the previous build and the current one
  // (the current one becomes the previous). When a step fails, what was moved is moved
  // back and EAppError says which step failed; without a previous build, EAppError.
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
  // Puts back what an interrupted promotion or restore moved, from the names found;
  // what failed, as text (empty when nothing did).
  std::string UndoInterruptedSwap() noexcept;

  TLlamaBackend FBackend;
  std::filesystem::path FRoot;
  std::filesystem::path FCurrent;
  std::filesystem::path FPrevious;
  std::filesystem::path FStaging;
  std::filesystem::path FReady;        // the staged build once its promotion has begun
  std::filesystem::path FOldPrevious;  // a replaced previous build, until it is removed
  std::filesystem::path FSwap;         // the current build during a restore
};

// When `folder` holds exactly one entry and it is a folder (an archive unpacked with
// its top folder), that folder's content takes the place of `folder`'s by renames, not
// copies. True when it did. Throws EAppError when a rename fails.
bool LiftSingleTopFolder(const std::string& folder);

// RemoveLeftovers for every backend under `binRoot`, as at program start: a swap a kill
// left half done is undone. What could not be put right, one line each ("" when all is well).
std::string RemoveAllEngineLeftovers(const std::string& binRoot);
