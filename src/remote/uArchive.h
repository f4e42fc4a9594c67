#pragma once
// Unpacking .zip and .tar.gz archives (libarchive), with every entry kept inside the
// destination folder.

#include <string>

struct TExtractOptions {
  // When every entry lies under one top folder, that folder is left out, so its
  // content lands directly in the destination (engine installation).
  bool StripTopFolder = false;
};

// Unpacks a .zip or .tar.gz archive under `destFolder` (created when missing), in
// archive order; existing files are replaced. Permissions (less set-id bits) and
// symbolic links are kept. An entry that would land outside the destination (an
// absolute path, a ".." component, a link leading out, also when followed through the
// links of other entries) stops the extraction with an EAppError before anything is
// written for it; entries already unpacked stay. A link that only a later entry makes
// lead out is removed when the extraction ends, which is then refused the same way.
// Throws EAppError for an unreadable archive or a file that cannot be written.
void ExtractZip(const std::string& archivePath, const std::string& destFolder,
                const TExtractOptions& options = {});

// ExtractZip with the options spelled out. `stripTopFolder`: leave out the one top
// folder that holds every entry, when there is one.
void ExtractArchive(const std::string& archivePath, const std::string& destFolder,
                    bool stripTopFolder);

// Refuses `folder` as it is now, with the EAppError of an entry leading out, when a
// link under it leads outside it once followed (through other links too): for links
// that were judged where they were unpacked and have moved since, or that links of a
// later archive redirect. Links are never followed to find folders to look in. Throws
// EAppError too when a folder cannot be read.
void RefuseLinksLeadingOut(const std::string& folder);

// The archive library in use and its version ("libarchive 3.6.2").
std::string ArchiveLibraryVersion();
