#pragma once
// Reading members of the web services' JSON answers with defaults (private to
// src/remote).

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/uUtf8.h"
#include "platform/uErrors.h"

namespace json_read {

// An answer's body as JSON, discarded when it is none. Bytes that are not UTF-8 (one bad
// byte in a release's notes) become U+FFFD rather than spoiling the whole answer.
inline nlohmann::json Parse(const std::string& body) {
  return nlohmann::json::parse(DecodeUtf8(body), nullptr, false);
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
