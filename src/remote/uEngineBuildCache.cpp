#include "remote/uEngineBuildCache.h"

#include <filesystem>
#include <system_error>

#include "platform/uErrors.h"
#include "remote/uEngineRecord.h"

std::string EngineBuildKey(const std::string& exePath) {
  std::error_code error;
  const auto size = std::filesystem::file_size(exePath, error);
  const auto changed = std::filesystem::last_write_time(exePath, error);
  return exePath + "|" + std::to_string(size) + "|" +
         std::to_string(changed.time_since_epoch().count());
}

std::string TEngineBuildCache::Describe(const std::string& backendLabel, const std::string& folder,
                                        const std::string& exePath) {
  const auto record = ReadEngineRecord(folder);
  if (record) return InstalledBackendText(backendLabel, folder, record);
  const std::string key = EngineBuildKey(exePath);
  // Held while --version runs: two refreshes close together (the window's opening and the
  // end of its engine check) ask once, the second finds the answer.
  const std::lock_guard guard(FLock);
  if (const auto known = FVersions.find(key); known != FVersions.end())
    return InstalledBackendText(backendLabel, folder, record, known->second);
  std::optional<TEngineVersion> version;
  try {
    version = CheckEngineVersion(exePath);
  } catch (const EAppError&) {
    // Shown as an unknown version.
  }
  FVersions[key] = version;
  return InstalledBackendText(backendLabel, folder, record, version);
}
