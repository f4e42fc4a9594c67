#pragma once
// The error of a web service that refused a request.

#include <string>

#include "platform/uErrors.h"

// EAppError "<service> API ha risposto <status>: <reason>" ("GitHub", "Hugging Face").
EAppError ApiRefusal(const std::string& service, int status, const std::string& reason);
