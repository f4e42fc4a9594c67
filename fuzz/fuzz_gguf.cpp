// Feeds arbitrary bytes to the GGUF header reader: it must give facts or an error, never
// crash, read out of bounds or allocate beyond its limits.

#include <cstddef>
#include <cstdint>

#include "core/uGgufHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const TGgufReadResult result = ReadGgufHeader(data, size);
  if (result) {
    // Touch what a caller would use.
    (void)result.Info->Quantisation();
    (void)result.Info->IsProjector();
  } else if (result.Error.empty()) {
    __builtin_trap();  // an error always says why
  }
  return 0;
}
