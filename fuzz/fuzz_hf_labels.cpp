// What the user types as a repository, and the labels made from names.
#include <cstdint>
#include <string>

#include "core/uModelNames.h"
#include "fuzz_support.h"
#include "remote/uHfHub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<THfRepo> repo = ParseHfRepoInput(text)) {
    FUZZ_CHECK(!repo->Org.empty() && !repo->Name.empty(), text.c_str());
    // What was read, given again as "org/repo", reads the same.
    const std::optional<THfRepo> again = ParseHfRepoInput(repo->Id());
    FUZZ_CHECK(again && again->Org == repo->Org && again->Name == repo->Name, text.c_str());
    (void)BuildResolveUrl(*repo, "m.gguf");
  }
  (void)ExtractParamSize(text);
  (void)ExtractQuant(text);
  const std::string encoded = EncodeQueryValue(text);
  FUZZ_CHECK(encoded.find_first_of(" &#=?/\n") == std::string::npos, encoded.c_str());
  return 0;
}
