#pragma once
// The Hugging Face access token, from where the hub's own tools keep it, for gated and
// private repositories. It is a secret: never logged, never put in a message.

#include <functional>
#include <optional>
#include <string>

// Looks up an environment variable; nullopt when unset.
using TEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The token file: `$HF_HOME/token` (HF_HOME defaults to `$XDG_CACHE_HOME/huggingface`,
// and that to `<home>/.cache/huggingface`); empty without any of them.
std::string HfTokenFilePath(const TEnvLookup& env, const std::string& homeDir);

// The token: HF_TOKEN when set and not blank, else the first line of the token file.
// Surrounding blanks and line ends are trimmed. nullopt when there is none, or when it
// holds characters a token cannot (a blank or control character inside: it could not go
// into a header as it is).
std::optional<std::string> FindHfToken(const TEnvLookup& env, const std::string& homeDir);
// The same from this process's environment and HOME.
std::optional<std::string> FindHfToken();

// "Authorization: Bearer <token>"'s value.
std::string BearerValue(const std::string& token);

// The message for a request Hugging Face refused (401, 403): a valid token is needed, and
// it is read from HF_TOKEN or else the token file (named by its path); nullopt for any
// other status. The second form takes this process's environment and HOME.
std::optional<std::string> HfAccessDeniedMessage(int statusCode, const TEnvLookup& env,
                                                 const std::string& homeDir);
std::optional<std::string> HfAccessDeniedMessage(int statusCode);
