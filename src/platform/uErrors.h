#pragma once
// Error types of the program. Messages are the Italian texts the user sees.

#include <stdexcept>
#include <string>

// A failure of a network, download, archive or settings routine.
class EAppError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Cancellation of a running operation: reported as cancelled, never as an error.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operazione annullata") {}
};
