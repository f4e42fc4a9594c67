#pragma once
// The record an installation leaves inside the engine folder: which build it is and
// where it came from. An engine placed by hand has none.

#include <optional>
#include <string>

#include "remote/uEngineVersion.h"

// The record's file name inside the engine folder.
inline constexpr const char* kEngineRecordFile = "tovimere-engine.json";

struct TEngineRecord {
  std::string Tag;          // release tag, "b7319"
  std::string AssetName;    // the archive installed
  std::string Sha256;       // its SHA-256, 64 lower-case hex digits
  std::string VersionLine;  // what --version printed, "version: 7319 (1a2b3c4d)"
  std::string InstalledAt;  // UTC, "2026-12-13T04:15:00Z"
};

// The current time in the record's form.
std::string CurrentUtcTimestamp();

// Writes the record into `engineFolder`, replacing an older one whole (a new file
// then a rename); links under its names are replaced, never followed. Throws EAppError
// when it cannot be written.
void WriteEngineRecord(const std::string& engineFolder, const TEngineRecord& record);
// The record of `engineFolder`; nullopt when there is none or it cannot be read
// (missing, damaged, without a tag).
std::optional<TEngineRecord> ReadEngineRecord(const std::string& engineFolder);

// What the main window says of an installed engine: "Backend \"Vulkan\" installato
// (b7319) in: <folder>". Without a record it names the build that --version gave, or
// "versione sconosciuta".
std::string InstalledBackendText(const std::string& backendLabel, const std::string& folder,
                                 const std::optional<TEngineRecord>& record,
                                 const std::optional<TEngineVersion>& version = std::nullopt);

// The installed build beside the one on offer: "Installata: b7300 — Disponibile: b7319",
// "Installata: b7319 — aggiornata", or "Non installata — Disponibile: b7319" when
// `installed` is false. An engine without a record counts as of unknown build.
std::string UpdateLine(bool installed, const std::optional<TEngineRecord>& record,
                       const std::string& availableTag);
