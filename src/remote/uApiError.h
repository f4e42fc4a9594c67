#pragma once
// The error of a web service that refused a request, in the user's words: never the
// server's own (English) reason phrase or body.

#include <string>

#include "platform/uErrors.h"

enum class TApiService { GitHub, HuggingFace };

// "GitHub", "Hugging Face".
std::string ApiServiceName(TApiService service);

// The refusal of a request answered with `status` (anything but 200):
// - Hugging Face 401 or 403: HfAccessDeniedMessage (core/uHfToken.h), a token is needed
//   and where it is read from;
// - 429, or GitHub 403 with `rateLimitRemaining` "0" (its x-ratelimit-remaining header;
//   empty when absent) or a body that speaks of a "rate limit": "<service> limita le
//   richieste: riprova tra qualche minuto.";
// - 5xx: "<service> non risponde (errore N): riprova più tardi.";
// - any other 4xx: "<service> ha rifiutato la richiesta (codice N).";
// - anything else: "<service> ha dato una risposta inattesa (codice N).".
EAppError ApiRefusal(TApiService service, int status, const std::string& body,
                     const std::string& rateLimitRemaining = "");
