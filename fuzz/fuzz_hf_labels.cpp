// What the user types as a repository, and the labels made from names.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "remote/uHFDownload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string org, repo;
  if (ParseHfRepoInput(text, org, repo)) {
    FUZZ_CHECK(!org.empty() && !repo.empty(), text.c_str());
    std::string org2, repo2;
    // What was read, given again as "org/repo", reads the same.
    FUZZ_CHECK(ParseHfRepoInput(org + "/" + repo, org2, repo2) && org2 == org && repo2 == repo,
               text.c_str());
    (void)BuildResolveUrl(org, repo, "m.gguf");
  } else {
    FUZZ_CHECK(org.empty() && repo.empty(), text.c_str());
  }
  (void)ExtractParamSize(text);
  (void)ExtractQuant(text);
  const std::string encoded = EncodeQueryValue(text);
  FUZZ_CHECK(encoded.find_first_of(" &#=?/\n") == std::string::npos, encoded.c_str());
  return 0;
}
