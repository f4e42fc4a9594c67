// Hugging Face search and file-list answers as they may arrive.
#include <cstdint>
#include <string>

#include "core/uModelNames.h"
#include "fuzz_support.h"
#include "platform/uErrors.h"
#include "remote/uHfHub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& result : ParseSearchAnswer(body)) {
      FUZZ_CHECK(!result.RepoId.empty(), "a result without an id");
      (void)FormatCount(result.Downloads);
      (void)FormatCount(result.Likes);
    }
  } catch (const EAppError&) {
  }
  try {
    for (const auto& file : ParseTreeAnswer(body)) (void)FormatBytes(file.SizeBytes);
  } catch (const EAppError&) {
  }
  return 0;
}
