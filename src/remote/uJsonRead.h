#pragma once
// Reading members of the web services' JSON answers with defaults (private to
// src/remote).

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/uUtf8.h"
#include "platform/uErrors.h"

namespace json_read {

// The member names a reader uses.
using TMemberNames = std::span<const std::string_view>;

// An answer's body as JSON, discarded when it is none. Only the members named in `keep`
// become part of the tree, at any depth: the rest of a large answer (uploaders, release
// notes, tags) is skipped while parsing, which keeps the tree a fraction of the text.
// Bytes that are not UTF-8 (one bad byte in a release's notes) become U+FFFD rather than
// spoiling the whole answer; valid text is parsed where it lies, without a copy.
inline nlohmann::json Parse(const std::string& body, TMemberNames keep) {
  const nlohmann::json::parser_callback_t onlyKept =
      [keep](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event != nlohmann::json::parse_event_t::key) return true;
        const auto& name = parsed.get_ref<const std::string&>();
        return std::find(keep.begin(), keep.end(), name) != keep.end();
      };
  if (IsUtf8(body)) return nlohmann::json::parse(body, onlyKept, false);
  return nlohmann::json::parse(DecodeUtf8(body), onlyKept, false);
}

// An element of an answer's array taken as an object; anything else ends the reading.
inline const nlohmann::json& AsObject(const nlohmann::json& element) {
  if (!element.is_object())
    throw EAppError(std::string("Risposta JSON inattesa: atteso un oggetto, trovato ") +
                    element.type_name());
  return element;
}

// A text member; empty when missing or null. Numbers and Booleans read as written.
inline std::string Text(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

// An integer member; `fallback` when missing, null or not convertible to an integer.
inline int64_t Int64(const nlohmann::json& object, const char* name, int64_t fallback = 0) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? fallback
               : static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    if (std::isfinite(value) && std::fabs(value) < 9.2e18) return static_cast<int64_t>(value);
    return fallback;
  }
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return fallback;
    return value;
  }
  return fallback;
}

}  // namespace json_read
