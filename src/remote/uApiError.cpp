#include "remote/uApiError.h"

#include "core/uHfToken.h"
#include "core/uText.h"

namespace {

// GitHub answers 403 for a spent rate limit, primary ("API rate limit exceeded for ...")
// or secondary ("You have exceeded a secondary rate limit"), as for a forbidden request;
// the header or the body tells them apart.
bool IsGithubRateLimit(const std::string& body, const std::string& rateLimitRemaining) {
  return Trim(rateLimitRemaining) == "0" ||
         ToLowerAscii(body).find("rate limit") != std::string::npos;
}

}  // namespace

std::string ApiServiceName(TApiService service) {
  return service == TApiService::GitHub ? "GitHub" : "Hugging Face";
}

EAppError ApiRefusal(TApiService service, int status, const std::string& body,
                     const std::string& rateLimitRemaining) {
  const std::string name = ApiServiceName(service);
  const std::string code = std::to_string(status);
  if (service == TApiService::HuggingFace)
    if (const auto denied = HfAccessDeniedMessage(status)) return EAppError(*denied);
  if (status == 429 || (service == TApiService::GitHub && status == 403 &&
                        IsGithubRateLimit(body, rateLimitRemaining)))
    return EAppError(name + " limita le richieste: riprova tra qualche minuto.");
  if (status >= 500 && status <= 599)
    return EAppError(name + " non risponde (errore " + code + "): riprova più tardi.");
  if (status >= 400 && status <= 499)
    return EAppError(name + " ha rifiutato la richiesta (codice " + code + ").");
  return EAppError(name + " ha dato una risposta inattesa (codice " + code + ").");
}
