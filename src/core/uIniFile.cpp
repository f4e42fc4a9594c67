#include "core/uIniFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/uText.h"
#include "platform/uFileSystem.h"

namespace {

constexpr std::size_t npos = std::string::npos;

// "[Name]" -> Name; nullopt for other lines.
std::optional<std::string> SectionName(const std::string& line) {
  std::string t = Trim(line);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return Trim(t.substr(1, t.size() - 2));
  return std::nullopt;
}

bool IsComment(const std::string& trimmed) {
  return trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#';
}

// "key = value" -> key; nullopt for lines that hold no key.
std::optional<std::string> KeyName(const std::string& line) {
  std::string t = Trim(line);
  if (IsComment(t)) return std::nullopt;
  auto eq = t.find('=');
  if (eq == npos) return std::nullopt;
  return Trim(t.substr(0, eq));
}

}  // namespace

TIniFile::TIniFile(std::string path) : FPath(std::move(path)) {
  std::ifstream in(FPath, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // Every CR before the LF, as with the byte order marks: the file is written back
    // with LF alone, and a second CR must not turn up as one the next time.
    while (!line.empty() && line.back() == '\r') line.pop_back();
    FLines.push_back(line);
  }
  // A UTF-8 byte order mark would otherwise stick to the first section name. Every one
  // at the start goes (an editor may have added a second), so what is read does not
  // change when the file is written back without them.
  while (!FLines.empty() && FLines[0].rfind("\xEF\xBB\xBF", 0) == 0) FLines[0].erase(0, 3);
}

std::size_t TIniFile::FindSection(const std::string& section) const {
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    auto name = SectionName(FLines[i]);
    if (name && SameTextAscii(*name, section)) return i;
  }
  return npos;
}

std::size_t TIniFile::SectionEnd(std::size_t header) const {
  std::size_t i = header + 1;
  while (i < FLines.size() && !SectionName(FLines[i])) ++i;
  return i;
}

std::size_t TIniFile::FindKey(std::size_t header, const std::string& key) const {
  std::size_t end = SectionEnd(header);
  for (std::size_t i = header + 1; i < end; ++i) {
    auto name = KeyName(FLines[i]);
    if (name && SameTextAscii(*name, key)) return i;
  }
  return npos;
}

std::optional<std::string> TIniFile::ReadValue(const std::string& section,
                                               const std::string& key) const {
  std::size_t header = FindSection(section);
  if (header == npos) return std::nullopt;
  std::size_t line = FindKey(header, key);
  if (line == npos) return std::nullopt;
  const std::string& raw = FLines[line];
  return Trim(raw.substr(raw.find('=') + 1));
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  const std::string line = key + "=" + value;
  std::size_t header = FindSection(section);
  if (header == npos) {
    FLines.push_back("[" + section + "]");
    FLines.push_back(line);
    return;
  }
  std::size_t existing = FindKey(header, key);
  if (existing != npos) {
    // Keep the key as it is spelled in the file.
    std::string raw = FLines[existing];
    FLines[existing] = raw.substr(0, raw.find('='));
    while (!FLines[existing].empty() &&
           (FLines[existing].back() == ' ' || FLines[existing].back() == '\t'))
      FLines[existing].pop_back();
    FLines[existing] += "=" + value;
    return;
  }
  // After the last non-blank line of the section, so a blank separator stays below.
  std::size_t end = SectionEnd(header);
  std::size_t insertAt = end;
  while (insertAt > header + 1 && Trim(FLines[insertAt - 1]).empty()) --insertAt;
  FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
  std::size_t header = FindSection(section);
  if (header == npos) return;
  std::size_t line = FindKey(header, key);
  if (line != npos) FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(line));
}

std::vector<std::string> TIniFile::ReadList(const std::string& section,
                                            const std::string& prefix) const {
  std::vector<std::string> values;
  for (int i = 1;; ++i) {
    auto value = ReadValue(section, prefix + std::to_string(i));
    if (!value) return values;
    values.push_back(std::move(*value));
  }
}

void TIniFile::WriteList(const std::string& section, const std::string& prefix,
                         const std::vector<std::string>& values) {
  int i = 1;
  for (const std::string& value : values) WriteString(section, prefix + std::to_string(i++), value);
  for (; ReadValue(section, prefix + std::to_string(i)); ++i)
    DeleteKey(section, prefix + std::to_string(i));
}

std::string TIniFile::Text() const {
  std::string out;
  for (const auto& line : FLines) {
    out += line;
    out += '\n';
  }
  return out;
}

void TIniFile::UpdateFile() const { ReplaceFileContent(FPath, Text()); }
