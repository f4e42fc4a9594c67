/*
 * Builds the texts and addresses used to reach the server: the consent question and refusal for
 * listening beyond loopback, the key note for the state line, and the OpenAI-compatible base URL.
 * FetchModelIds asks the running server for v1/models through the HTTP client and hands the body
 * to ParseModelIds. Each failure becomes an EAppError in Italian.
 */
#include "server/uServerAccess.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/uText.h"
#include "platform/uErrors.h"
#include "platform/uPaths.h"
#include "remote/uHttpClient.h"
#include "server/uServerState.h"

namespace {

// Strips the brackets of an IPv6 literal such as "[::1]". Anything shorter than two characters, or
// not bracketed at both ends, is returned unchanged.
std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string OpenNetworkQuestion(const std::string& host) {
  return "Con l'indirizzo \"" + host +
         "\" il server diventa raggiungibile dagli altri dispositivi della rete: chiunque sia "
         "collegato alla stessa rete (anche una rete Wi-Fi pubblica, come quella di un bar o di "
         "un albergo) potrà usare il modello e leggere le pagine e gli indirizzi del server.\n\n"
         "La chiave di accesso lo protegge: solo chi la conosce potrà usarlo. Senza chiave, "
         "chiunque sulla rete può usarlo.\n\n"
         "Aprire il server alla rete con questo indirizzo? La scelta viene ricordata per questo "
         "indirizzo e si può revocare.";
}

std::string OpenNetworkRefusal(const std::string& host) {
  return "Avvio annullato: il server non è stato aperto alla rete con l'indirizzo \"" + host +
         "\". Per usarlo solo da questo PC imposta Host a 127.0.0.1.";
}

std::string AccessNote(const std::string& host, bool keyRequired) {
  if (keyRequired) return "chiave di accesso richiesta";
  // With a key, the note is the same on every host. Without one, loopback gets nothing and any
  // other host gets the fixed warning.
  return IsLoopbackHost(host) ? std::string() : std::string(kNoKeyWarning);
}

std::string OpenAiBaseUrl(const std::string& host, int32_t port,
                          const std::vector<std::string>& lanAddresses) {
  std::string shown = Unbracketed(host);
  if (IsWildcardHost(host)) shown = lanAddresses.empty() ? "127.0.0.1" : lanAddresses.front();
  if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
  return "http://" + shown + ":" + std::to_string(port) + "/v1";
}

std::string ModelIdFromPath(const std::string& modelPath) { return ExtractFileName(modelPath); }

std::vector<std::string> ParseModelIds(const std::string& body) {
  std::vector<std::string> ids;
  try {
    const nlohmann::json answer = nlohmann::json::parse(body);
    for (const nlohmann::json& model : answer.at("data"))
      ids.push_back(model.at("id").get<std::string>());
  } catch (const nlohmann::json::exception&) {
    throw EAppError("Il server ha risposto con un elenco dei modelli non leggibile.");
  }
  return ids;
}

std::vector<std::string> FetchModelIds(const std::string& host, int32_t port,
                                       const std::string& apiKey) {
  THttpClient client;
  client.ConnectTimeout = std::chrono::seconds(2);
  client.ResponseTimeout = std::chrono::seconds(5);
  client.MaxBodySize = 1024 * 1024;
  // Our own server, reached directly as the readiness probe reaches it.
  client.NoProxy = "*";
  if (!apiKey.empty()) client.SetBearerToken(apiKey);
  const THttpResponse response = client.Get(ServerAddress(host, port) + "v1/models");
  // A 401 gets its own message about the key; any other status but 200 is reported with its code.
  if (response.StatusCode == 401)
    throw EAppError("Il server ha rifiutato la chiave di accesso (401).");
  if (response.StatusCode != 200)
    throw EAppError("Il server non ha dato l'elenco dei modelli (codice " +
                    std::to_string(response.StatusCode) + ").");
  return ParseModelIds(response.Body);
}
