#pragma once
// Installing a llama.cpp engine build: the chosen archive of a release, and the CUDA
// runtime beside it when the engine needs one, unpacked into the backend's folder.

#include <chrono>
#include <string>
#include <vector>

#include "core/uBackend.h"
#include "remote/uDownloadFile.h"
#include "remote/uEngineVersion.h"
#include "remote/uGitHubReleases.h"

struct TEngineInstall {
  // Every asset of the release: the CUDA runtime is looked for among them.
  std::vector<TGithubAsset> ReleaseAssets;
  // The engine archive to install.
  TGithubAsset Engine;
  // Decides the folder (<BinFolder>/<cpu|cuda|vulkan>) and whether the CUDA runtime
  // is added.
  TLlamaBackend Backend = TLlamaBackend::lbCpu;
  std::string BinFolder;
  // Whose archives these are: Linux archives keep everything under one top folder,
  // which is left out; Windows archives are unpacked as they are.
  TAssetPlatform Platform = CurrentAssetPlatform();
  // The release's tag ("b7319"), kept in the engine record.
  std::string Tag = {};
  // How long the staged server gets to answer --version.
  std::chrono::milliseconds VersionLimit = kVersionCheckLimit;
};

// The name under which a published archive is kept in the installation's temporary
// folder: its last path component only, so an odd name cannot point the download (and
// the deletion that follows it) outside that folder.
std::string TempArchiveName(const std::string& assetName);

// Unpacks an engine archive in one pass into the empty `folder` and, with
// `liftTopFolder`, lifts its single top folder into the folder's place by renames; then
// every link is judged where it now lies ("top/up -> .." led inside before the lift,
// out after it). On any failure the folder goes with everything unpacked into it.
// Throws EAppError (an archive with a link leading out: as for any entry leading out).
void UnpackEngineArchive(const std::string& archivePath, const std::string& folder,
                         bool liftTopFolder);

// Removes the temporary folders of earlier installations that were killed
// (RemoveStalePrivateTempFolders), downloads the engine archive into a private
// temporary folder of its own, checked against its published size and SHA-256, and
// unpacks it into the backend's staging folder (TEngineStore, UnpackEngineArchive);
// for CUDA, then the runtime archive of the
// engine's CUDA version (else the release's first runtime; a warning in the log when
// there is none). The staged `llama-server --version` must answer (Linux builds), the
// engine record is written, and only then the staged build replaces the current one,
// which is kept as the previous build. Before each archive whose size is published, the
// bin folder's free space must hold the archive and its unpacked files (estimated at
// three times its size). The temporary folder goes on every path; on a failure the
// staging folder goes too and the current engine stays as it was. Logs "Download di
// <archive>...", "Estrazione di <archive> in <folder>...", "Download runtime CUDA
// aggiuntivo: <archive>...", "Installazione completata in: <folder>".
// Returns the engine folder.
// Throws EAbort when cancelled (a cancel between a transfer and its extraction unpacks
// nothing), EAppError naming the step that failed otherwise.
std::string InstallEngine(const TEngineInstall& install, const TWorkCallbacks& callbacks);
