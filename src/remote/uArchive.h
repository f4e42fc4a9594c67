#pragma once
// Unpacking .zip and .tar.gz archives (libarchive), with every entry kept inside the
// destination folder.

#include <string>

// See ExtractZip (uGitHubReleases.h). `stripTopFolder`: leave out the one top folder
// that holds every entry, when there is one.
void ExtractArchive(const std::string& archivePath, const std::string& destFolder,
                    bool stripTopFolder);

// The archive library in use and its version ("libarchive 3.6.2").
std::string ArchiveLibraryVersion();
