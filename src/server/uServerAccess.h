#pragma once
// Who can reach the server and how other programs name it: loopback or the network, the
// consent to open it, the access key's note in the state line, the OpenAI-compatible
// address and the model ids the server answers to.

#include <cstdint>
#include <string>
#include <vector>

#include "core/uNetworkAccess.h"

// The question asked once per address before the server listens beyond loopback.
std::string OpenNetworkQuestion(const std::string& host);
// Why a start on `host` did not happen without that consent.
std::string OpenNetworkRefusal(const std::string& host);

// The warning the state line keeps while a server listens beyond loopback without a key.
inline constexpr const char* kNoKeyWarning =
    "ATTENZIONE: server aperto alla rete senza chiave di accesso, chiunque sulla rete può usarlo";
// What the state line adds for a running server: the key required, the warning above, or
// nothing (loopback without a key).
std::string AccessNote(const std::string& host, bool keyRequired);

// The OpenAI-compatible base address other programs use ("http://192.168.1.20:8080/v1").
// A wildcard host is given as the first of `lanAddresses` (this machine's, loopback only
// when it has nothing else), 127.0.0.1 when that list is empty.
std::string OpenAiBaseUrl(const std::string& host, int32_t port,
                          const std::vector<std::string>& lanAddresses);

// The id the engine gives the one model it serves: the model file's name.
std::string ModelIdFromPath(const std::string& modelPath);
// The ids in a GET /v1/models answer ({"data":[{"id":...}]}), in its order. Throws
// EAppError when the text is not such an answer.
std::vector<std::string> ParseModelIds(const std::string& body);
// Asks the server on `host`:`port` which model ids it serves, sending the key when there
// is one. Blocking (a worker's job); throws EAppError with the reason in Italian.
std::vector<std::string> FetchModelIds(const std::string& host, int32_t port,
                                       const std::string& apiKey);
