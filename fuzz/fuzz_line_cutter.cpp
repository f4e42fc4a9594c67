// The server output reader's line cutting, against a simple reference: the pieces of
// each line, put together, are that line; no piece holds an LF or passes the limit.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "server/uLlamaProcess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the piece size; second: the size of each write.
  const std::size_t maxLine = 1 + data[0] % 16;
  const std::size_t writeSize = 1 + data[1] % 32;
  const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string> lines;
  std::string current;
  bool open = false;
  TOutputLineCutter cutter(maxLine);
  const TOutputLineCutter::TEmit emit = [&](const char* piece, std::size_t length, bool ends) {
    FUZZ_CHECK(length <= maxLine, "piece over the limit");
    const std::string text(piece, length);
    FUZZ_CHECK(text.find('\n') == std::string::npos, "LF inside a piece");
    FUZZ_CHECK(ends || length > 0, "empty piece");
    current += text;
    open = !ends;
    if (ends) {
      lines.push_back(current);
      current.clear();
    }
  };
  for (std::size_t at = 0; at < stream.size(); at += writeSize)
    cutter.Feed(stream.data() + at, std::min(writeSize, stream.size() - at), emit);
  cutter.Finish(emit);
  FUZZ_CHECK(!open, "a line left open");

  std::vector<std::string> reference;
  std::size_t start = 0;
  for (std::size_t lf; (lf = stream.find('\n', start)) != std::string::npos; start = lf + 1)
    reference.push_back(stream.substr(start, lf - start));
  if (start < stream.size()) reference.push_back(stream.substr(start));
  FUZZ_CHECK(lines == reference, "lines differ from the reference");
  return 0;
}
