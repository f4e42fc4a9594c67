/*
 * Keeps a record, in a small JSON file inside each installed engine folder, of which release build
 * the folder holds, and turns that record into the lines the window shows. WriteEngineRecord and
 * ReadEngineRecord share the file name kEngineRecordFile and the five keys, and a record read back
 * needs a non-empty tag. InstalledBackendText and UpdateLine take a record from ReadEngineRecord,
 * and UpdateLine compares build numbers when both tags have the form b<digits>.
 */
#include "remote/uEngineRecord.h"

#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/uErrors.h"
#include "platform/uFileSystem.h"
#include "remote/uJsonRead.h"

namespace fs = std::filesystem;

namespace {

// The build number of a tag "b7319"; nullopt for other tags.
std::optional<long long> BuildOfTag(const std::string& tag) {
  // At most 13 digits follow the b, so std::stoll below cannot overflow a long long; "b" alone,
  // "v1" and "b12a" give nullopt, while "b7319" gives 7319.
  if (tag.size() < 2 || tag[0] != 'b' || tag.size() > 14) return std::nullopt;
  for (std::size_t i = 1; i < tag.size(); ++i)
    if (tag[i] < '0' || tag[i] > '9') return std::nullopt;
  return std::stoll(tag.substr(1));
}

}  // namespace

std::string CurrentUtcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r is the POSIX reentrant form; the 20-character text (year through seconds, then Z)
  // fits in the 32-byte buffer.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void WriteEngineRecord(const std::string& engineFolder, const TEngineRecord& record) {
  const nlohmann::json object = {{"tag", record.Tag},
                                 {"asset", record.AssetName},
                                 {"sha256", record.Sha256},
                                 {"version", record.VersionLine},
                                 {"installed", record.InstalledAt}};
  const fs::path target = fs::path(engineFolder) / kEngineRecordFile;
  // The folder came from an archive: a link under the record's names is replaced, never
  // written through.
  try {
    // Writes two-space indented JSON with a trailing newline; any failure there surfaces as an
    // EAppError naming the file.
    ReplaceFileNotFollowing(target.string(), object.dump(2) + '\n');
  } catch (const std::exception& error) {
    throw EAppError("Impossibile scrivere " + target.string() + ": " + error.what());
  }
}

std::optional<TEngineRecord> ReadEngineRecord(const std::string& engineFolder) {
  std::ifstream in(fs::path(engineFolder) / kEngineRecordFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text gives a discarded value instead of throwing, so a damaged
  // record reads as no record.
  const nlohmann::json object = nlohmann::json::parse(text.str(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  TEngineRecord record;
  record.Tag = json_read::Text(object, "tag");
  record.AssetName = json_read::Text(object, "asset");
  record.Sha256 = json_read::Text(object, "sha256");
  record.VersionLine = json_read::Text(object, "version");
  record.InstalledAt = json_read::Text(object, "installed");
  // A record without a tag counts as absent, so callers such as TEngineBuildCache::Describe fall
  // back to asking --version.
  if (record.Tag.empty()) return std::nullopt;
  return record;
}

std::string InstalledBackendText(const std::string& backendLabel, const std::string& folder,
                                 const std::optional<TEngineRecord>& record,
                                 const std::optional<TEngineVersion>& version) {
  std::string build;
  // The record's tag wins over a --version answer; with neither, the build is shown as unknown.
  if (record)
    build = record->Tag;
  else if (version)
    build = "build " + std::to_string(version->Build) + ", " + version->Hash;
  else
    build = "versione sconosciuta";
  return "Backend \"" + backendLabel + "\" installato (" + build + ") in: " + folder;
}

std::string UpdateLine(bool installed, const std::optional<TEngineRecord>& record,
                       const std::string& availableTag) {
  const std::string available = "Disponibile: " + availableTag;
  if (!installed) return "Non installata — " + available;
  if (!record) return "Installata: versione sconosciuta — " + available;
  const auto have = BuildOfTag(record->Tag);
  const auto offered = BuildOfTag(availableTag);
  // When both tags carry build numbers they are compared: having b7319 with b7400 offered gives
  // 7319 < 7400, so the available tag is shown; otherwise only an identical tag counts as current.
  const bool current = have && offered ? *have >= *offered : record->Tag == availableTag;
  return "Installata: " + record->Tag + " — " + (current ? std::string("aggiornata") : available);
}
