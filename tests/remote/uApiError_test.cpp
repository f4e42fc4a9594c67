#include "remote/uApiError.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

// Every refusal in the user's words: never the server's reason phrase or body.
TEST(ApiRefusal, EachKindOfRefusalInPlainItalian) {
  // The access message names the token file of the environment in force.
  const TEnvScope env({{"HF_TOKEN", std::nullopt},
                       {"HF_HOME", std::string("/srv/hf")},
                       {"XDG_CACHE_HOME", std::nullopt}});
  const std::string accessNeeded =
      "serve un token di accesso valido e, per un repository protetto, la licenza accettata "
      "sul sito";
  const std::string whereRead =
      "Tovimere legge il token dalla variabile d'ambiente HF_TOKEN o, se non è impostata, dal "
      "file /srv/hf/token.";
  const std::string githubLimit = "GitHub limita le richieste: riprova tra qualche minuto.";
  const std::string githubRefused = "GitHub ha rifiutato la richiesta (codice 403).";

  using enum TApiService;
  struct TCase {
    TApiService Service;
    int Status;
    std::string Body;
    std::string RateLimitRemaining;
    std::string Message;
  };
  const TCase cases[] = {
      // Hugging Face's refusals of a gated or private repository, or of a bad token.
      {HuggingFace, 401, R"({"error":"Invalid username or password."})", "",
       "Hugging Face ha negato l'accesso (errore 401): " + accessNeeded +
           " (anche un repository che non esiste dà questo errore). " + whereRead},
      {HuggingFace, 403, "Access to model acme/x is restricted.", "",
       "Hugging Face ha negato l'accesso (errore 403): " + accessNeeded + ". " + whereRead},
      // A spent GitHub rate limit, told by the header or by the body (primary and secondary
      // limits); any other 403 is a plain refusal.
      {GitHub, 403, R"({"message":"API rate limit exceeded for 192.0.2.1."})", "", githubLimit},
      {GitHub, 403, R"({"message":"You have exceeded a secondary rate limit."})", "", githubLimit},
      {GitHub, 403, R"({"message":"Forbidden"})", "0", githubLimit},
      {GitHub, 403, "", " 0\r", githubLimit},
      {GitHub, 403, R"({"message":"Resource not accessible"})", "59", githubRefused},
      {GitHub, 403, "", "", githubRefused},
      {GitHub, 429, "", "", githubLimit},
      {HuggingFace, 429, "Too Many Requests", "",
       "Hugging Face limita le richieste: riprova tra qualche minuto."},
      // The body of a Hugging Face 403 does not make it a rate limit.
      {HuggingFace, 403, "rate limit", "0",
       "Hugging Face ha negato l'accesso (errore 403): " + accessNeeded + ". " + whereRead},
      // A 401 from GitHub is no question of a Hugging Face token.
      {GitHub, 401, R"({"message":"Bad credentials"})", "",
       "GitHub ha rifiutato la richiesta (codice 401)."},
      // The service is not answering.
      {HuggingFace, 503, "Service Unavailable", "",
       "Hugging Face non risponde (errore 503): riprova più tardi."},
      {GitHub, 500, "[]", "", "GitHub non risponde (errore 500): riprova più tardi."},
      {GitHub, 599, "", "", "GitHub non risponde (errore 599): riprova più tardi."},
      // Any other code.
      {HuggingFace, 404, "Repository not found", "",
       "Hugging Face ha rifiutato la richiesta (codice 404)."},
      {GitHub, 400, "", "", "GitHub ha rifiutato la richiesta (codice 400)."},
      {GitHub, 204, "", "", "GitHub ha dato una risposta inattesa (codice 204)."},
      {HuggingFace, 302, "", "", "Hugging Face ha dato una risposta inattesa (codice 302)."},
      {HuggingFace, 0, "", "", "Hugging Face ha dato una risposta inattesa (codice 0)."},
      {GitHub, 600, "", "", "GitHub ha dato una risposta inattesa (codice 600)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ApiRefusal(c.Service, c.Status, c.Body, c.RateLimitRemaining).what(), c.Message)
        << ApiServiceName(c.Service) << " " << c.Status << " " << c.Body;
}

}  // namespace
