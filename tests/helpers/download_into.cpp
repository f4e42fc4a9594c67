// A downloading process of its own, for tests that kill one mid-transfer:
//
//   download_into <url> <destination>
//
// Log lines go to standard output; the exit code is 0 once the file is in place, 1
// with the message on standard error otherwise.

#include <cstdio>
#include <exception>
#include <string>

#include "remote/uDownloadFile.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: download_into <url> <destinazione>\n");
    return 2;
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
