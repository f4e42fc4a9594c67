#include "core/uHfToken.h"

#include <cstdlib>
#include <fstream>

#include "core/uText.h"

namespace {

// Printable ASCII without blanks: what a bearer token is made of.
std::optional<std::string> Checked(const std::string& token) {
  if (token.empty()) return std::nullopt;
  for (char c : token)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return std::nullopt;
  return token;
}

std::optional<std::string> NonBlank(const TEnvLookup& env, const std::string& name) {
  std::optional<std::string> value = env(name);
  if (value && Trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> FindHfToken(const TEnvLookup& env, const std::string& homeDir) {
  if (const auto value = NonBlank(env, "HF_TOKEN")) return Checked(Trim(*value));

  std::string hfHome;
  if (const auto value = NonBlank(env, "HF_HOME"))
    hfHome = *value;
  else if (const auto cache = NonBlank(env, "XDG_CACHE_HOME"))
    hfHome = *cache + "/huggingface";
  else if (!homeDir.empty())
    hfHome = homeDir + "/.cache/huggingface";
  else
    return std::nullopt;

  std::ifstream file(hfHome + "/token", std::ios::binary);
  if (!file) return std::nullopt;
  std::string line;
  std::getline(file, line);
  return Checked(Trim(line));
}

std::optional<std::string> FindHfToken() {
  const TEnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  return FindHfToken(env, env("HOME").value_or(""));
}

std::string BearerValue(const std::string& token) { return "Bearer " + token; }

std::optional<std::string> HfAccessDeniedMessage(int statusCode) {
  if (statusCode != 401 && statusCode != 403) return std::nullopt;
  return "Accesso negato: il repository richiede l'accettazione della licenza o un token "
         "Hugging Face (HF_TOKEN).";
}
