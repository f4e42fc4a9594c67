/*
 * Checks where the Hugging Face token is looked up and the text shown when access is refused.
 * Environment lookups go through an injected function built from a map, and the home directory is
 * passed in as an argument. Token files live in temporary directories, so neither the real
 * environment nor the real home is read.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/uHfToken.h"
#include "support/TestSupport.h"

namespace {

// The map is captured by value, so the returned lookup stays valid after the caller's map is gone;
// a name not in the map gives nullopt.
TEnvLookup EnvOf(const std::map<std::string, std::string>& vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(HfToken, WhereTheTokenIsFound) {
  TTempDir home;
  TTempDir hfHome;
  TTempDir xdg;
  WriteFile(home / ".cache/huggingface/token", "hf_default\n");
  // Surrounding blanks and the line end are trimmed, and only the first line is used.
  WriteFile(hfHome / "token", "  hf_custom \r\n second line ignored\n");
  WriteFile(xdg / "huggingface/token", "hf_xdg");
  const std::string h = hfHome.Path();
  const std::string x = xdg.Path();

  struct TCase {
    const char* What;
    std::map<std::string, std::string> Env;
    std::string Home;
    std::optional<std::string> Token;
  };
  // The search order shown is: a non-blank HF_TOKEN, then HF_HOME/token, then
  // XDG_CACHE_HOME/huggingface/token, then home/.cache/huggingface/token. When HF_HOME points to a
  // missing file, no token is returned even though the default file exists; an empty home likewise
  // gives none.
  const TCase cases[] = {
      {"environment first", {{"HF_TOKEN", " hf_env\n"}, {"HF_HOME", h}}, home.Path(), "hf_env"},
      {"blank variable: the file", {{"HF_TOKEN", " \n"}}, home.Path(), "hf_default"},
      {"HF_HOME's file", {{"HF_HOME", h}}, home.Path(), "hf_custom"},
      {"XDG cache", {{"XDG_CACHE_HOME", x}}, home.Path(), "hf_xdg"},
      {"HF_HOME before XDG", {{"HF_HOME", h}, {"XDG_CACHE_HOME", x}}, home.Path(), "hf_custom"},
      {"default file", {}, home.Path(), "hf_default"},
      {"no file", {{"HF_HOME", h + "missing"}}, home.Path(), std::nullopt},
      {"no home", {}, "", std::nullopt},
      // A token that would break the header line is not used.
      {"inner blank", {{"HF_TOKEN", "hf_a b"}}, "", std::nullopt},
      {"header injection", {{"HF_TOKEN", "hf_a\r\nX-Evil: 1"}}, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FindHfToken(EnvOf(c.Env), c.Home), c.Token) << c.What;

  TTempDir empty;
  WriteFile(empty / "token", "\n");
  // A token file holding only a line end gives no token.
  EXPECT_EQ(FindHfToken(EnvOf({{"HF_HOME", empty.Path()}}), ""), std::nullopt);
}

TEST(HfToken, BearerAndRefusalMessages) {
  EXPECT_EQ(BearerValue("hf_x"), "Bearer hf_x");

  const std::string needed =
      "serve un token di accesso valido e, per un repository protetto, la licenza accettata "
      "sul sito";
  const std::string read = "Tovimere legge il token dalla variabile d'ambiente HF_TOKEN";
  const std::string unlessSet = " o, se non è impostata, dal file ";
  struct TCase {
    const char* What;
    int Status;
    std::map<std::string, std::string> Env;
    std::string Home;
    std::string Message;
  };
  // The message names the file that would be read, chosen in the same HF_HOME, XDG and home order.
  // Only 401 adds the note that a missing repository gives the same error. With no home, the file
  // part is left out.
  const TCase cases[] = {
      {"401, default file",
       401,
       {},
       "/home/u",
       "Hugging Face ha negato l'accesso (errore 401): " + needed +
           " (anche un repository che non esiste dà questo errore). " + read + unlessSet +
           "/home/u/.cache/huggingface/token."},
      {"403, HF_HOME's file",
       403,
       {{"HF_HOME", "/srv/hf"}, {"XDG_CACHE_HOME", "/srv/cache"}},
       "/home/u",
       "Hugging Face ha negato l'accesso (errore 403): " + needed + ". " + read + unlessSet +
           "/srv/hf/token."},
      {"401, XDG cache",
       401,
       {{"XDG_CACHE_HOME", "/srv/cache"}},
       "/home/u",
       "Hugging Face ha negato l'accesso (errore 401): " + needed +
           " (anche un repository che non esiste dà questo errore). " + read + unlessSet +
           "/srv/cache/huggingface/token."},
      {"403, no home: no file",
       403,
       {},
       "",
       "Hugging Face ha negato l'accesso (errore 403): " + needed + ". " + read + "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HfAccessDeniedMessage(c.Status, EnvOf(c.Env), c.Home), c.Message) << c.What;
  // Statuses other than 401 and 403, such as these, give no message.
  for (int status : {200, 404, 407, 429, 500})
    EXPECT_EQ(HfAccessDeniedMessage(status, EnvOf({}), "/home/u"), std::nullopt) << status;
}

}  // namespace
