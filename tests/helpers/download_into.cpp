// A downloading process of its own, for tests that kill one mid-transfer or make its
// writes fail:
//
//   download_into <url> <destination> [file-size limit in bytes]
//
// Log lines go to standard output; the exit code is 0 once the file is in place, 1
// with the message on standard error otherwise. Under a file-size limit a write past
// it fails (EFBIG) instead of the process being killed (SIGXFSZ).

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/uSignals.h"
#include "remote/uDownloadFile.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "uso: download_into <url> <destinazione> [limite in byte]\n");
    return 2;
  }
  if (argc == 4) {
    const auto limit = static_cast<rlim_t>(std::strtoull(argv[3], nullptr, 10));
    const rlimit fileSize{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) {
      std::fprintf(stderr, "setrlimit non riuscito\n");
      return 2;
    }
    IgnoreFileSizeSignal();
  }
  TDownloadOptions options;
  options.Log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  try {
    DownloadFile(argv[1], argv[2], {}, {}, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
