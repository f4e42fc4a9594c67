/*
 * Finds the Hugging Face access token and builds the text that goes with it: the bearer header
 * value and an Italian message for a refused request that names where the token is read from. The
 * token comes from HF_TOKEN, or else from the first line of a token file whose path is derived
 * from HF_HOME, XDG_CACHE_HOME or the home directory, in that order. Each public function takes an
 * environment lookup and a home directory; the forms without arguments pass getenv and HOME. A
 * variable holding only blanks counts as unset.
 */
#include "core/uHfToken.h"

#include <cstdlib>
#include <fstream>

#include "core/uText.h"

namespace {

// Printable ASCII without blanks: what a bearer token is made of.
std::optional<std::string> Checked(const std::string& token) {
  if (token.empty()) return std::nullopt;
  // Any byte up to 0x20 (space and control characters) or from 0x7F up (DEL and every non-ASCII
  // byte) rejects the whole token, so "abc def" gives nullopt.
  for (char c : token)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return std::nullopt;
  return token;
}

std::optional<std::string> NonBlank(const TEnvLookup& env, const std::string& name) {
  std::optional<std::string> value = env(name);
  // A blank value is treated like an unset one, so the lookup falls through to the next source.
  if (value && Trim(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string ProcessHome() { return ProcessEnv("HOME").value_or(""); }

}  // namespace

std::string HfTokenFilePath(const TEnvLookup& env, const std::string& homeDir) {
  std::string hfHome;
  // With HF_HOME unset and XDG_CACHE_HOME=/c, the path is /c/huggingface/token.
  if (const auto value = NonBlank(env, "HF_HOME"))
    hfHome = *value;
  else if (const auto cache = NonBlank(env, "XDG_CACHE_HOME"))
    hfHome = *cache + "/huggingface";
  else if (!homeDir.empty())
    hfHome = homeDir + "/.cache/huggingface";
  else
    return {};
  return hfHome + "/token";
}

std::optional<std::string> FindHfToken(const TEnvLookup& env, const std::string& homeDir) {
  // A non-blank HF_TOKEN settles the answer: if it fails the check, the token file is not tried.
  if (const auto value = NonBlank(env, "HF_TOKEN")) return Checked(Trim(*value));

  const std::string path = HfTokenFilePath(env, homeDir);
  if (path.empty()) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string line;
  // Only the first line counts; an empty or unreadable file leaves `line` empty, which Checked
  // rejects.
  std::getline(file, line);
  return Checked(Trim(line));
}

std::optional<std::string> FindHfToken() { return FindHfToken(ProcessEnv, ProcessHome()); }

std::string BearerValue(const std::string& token) { return "Bearer " + token; }

std::optional<std::string> HfAccessDeniedMessage(int statusCode, const TEnvLookup& env,
                                                 const std::string& homeDir) {
  if (statusCode != 401 && statusCode != 403) return std::nullopt;
  // Without a token Hugging Face answers 401 for a repository that does not exist too, so
  // as not to tell a private one apart.
  std::string message = "Hugging Face ha negato l'accesso (errore " + std::to_string(statusCode) +
                        "): serve un token di accesso valido e, per un repository protetto, la "
                        "licenza accettata sul sito";
  message += statusCode == 401 ? " (anche un repository che non esiste dà questo errore). " : ". ";
  message += "Tovimere legge il token dalla variabile d'ambiente HF_TOKEN";
  const std::string file = HfTokenFilePath(env, homeDir);
  // The file is named only when a path can be derived.
  if (!file.empty()) message += " o, se non è impostata, dal file " + file;
  return message + ".";
}

std::optional<std::string> HfAccessDeniedMessage(int statusCode) {
  return HfAccessDeniedMessage(statusCode, ProcessEnv, ProcessHome());
}
