/*
 * Runs an engine with --version under a time limit and turns what it prints into a TEngineVersion.
 * CheckEngineVersion turns each way the run can fail into an EAppError, checked in a fixed order,
 * then hands the output to ParseVersionOutput, which keeps the first line that ParseLine accepts.
 */
#include "remote/uEngineVersion.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "platform/uErrors.h"
#include "platform/uTimedRun.h"

namespace {

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "version: <digits> (<hex digits>)", blanks around it allowed.
std::optional<TEngineVersion> ParseLine(std::string line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  line.erase(0, start);
  static constexpr std::string_view kPrefix = "version: ";
  if (line.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::size_t i = kPrefix.size();
  const std::size_t digitsStart = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  const std::size_t digits = i - digitsStart;
  // At most 12 digits, so stoll below always gets a value it can hold.
  if (digits == 0 || digits > 12) return std::nullopt;
  if (line.compare(i, 2, " (") != 0) return std::nullopt;
  i += 2;
  const std::size_t hashStart = i;
  while (i < line.size() && IsHexDigit(line[i])) ++i;
  // The hash must be non-empty and ')' must be the last character: "version: 4748 (c392e5094) x"
  // is refused.
  if (i == hashStart || i + 1 != line.size() || line[i] != ')') return std::nullopt;
  TEngineVersion version;
  version.Build = std::stoll(line.substr(digitsStart, digits));
  version.Hash = line.substr(hashStart, i - hashStart);
  version.Line = line;
  return version;
}

std::string Seconds(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  // 10000 gives "10 s"; 1500 gives "1500 ms".
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

}  // namespace

std::optional<TEngineVersion> ParseVersionOutput(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (auto version = ParseLine(line)) return version;
  return std::nullopt;
}

TEngineVersion CheckEngineVersion(const std::string& exePath, std::chrono::milliseconds limit) {
  const std::filesystem::path exe(exePath);
  const std::string name = exe.filename().string();
  TSpawnRequest request;
  request.Argv = {exePath, "--version"};
  request.WorkDir = exe.parent_path().string();
  const TTimedRunResult run = RunWithTimeLimit(request, limit);
  if (run.SpawnError != 0)
    throw EAppError("Impossibile avviare " + exePath + ": " + std::strerror(run.SpawnError));
  if (run.TimedOut)
    throw EAppError(name + " --version non ha risposto entro " + Seconds(limit) + ".");
  if (run.Signal)
    throw EAppError(name + " --version è terminato dal segnale " + std::to_string(*run.Signal) +
                    ".");
  // A run that reports no exit code counts as failed and is shown with code -1.
  if (!run.ExitCode || *run.ExitCode != 0)
    throw EAppError(name + " --version è terminato con codice " +
                    std::to_string(run.ExitCode.value_or(-1)) + ".");
  auto version = ParseVersionOutput(run.Output);
  if (!version) throw EAppError(name + " --version non ha indicato una versione riconoscibile.");
  return *version;
}
