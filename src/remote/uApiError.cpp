#include "remote/uApiError.h"

EAppError ApiRefusal(const std::string& service, int status, const std::string& reason) {
  return EAppError(service + " API ha risposto " + std::to_string(status) + ": " + reason);
}
