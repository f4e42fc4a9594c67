// The NVIDIA tool's answer. Only the first line counts; a name read is trimmed and holds
// no comma, line end or NUL; written back as the tool writes it, it reads the same.
#include <cstdint>
#include <optional>
#include <string>

#include "discovery/uHardwareDetect.h"
#include "fuzz_support.h"

namespace {

bool IsTrimmed(const std::string& text) {
  return text.empty() || (static_cast<unsigned char>(text.front()) > ' ' &&
                          static_cast<unsigned char>(text.back()) > ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const std::optional<TNvidiaSmiGpu> gpu = ParseNvidiaSmiOutput(output);

  // Whatever follows the first line changes nothing.
  const std::size_t lineEnd = output.find('\n');
  if (lineEnd != std::string::npos) {
    const std::optional<TNvidiaSmiGpu> firstOnly = ParseNvidiaSmiOutput(output.substr(0, lineEnd));
    const std::optional<TNvidiaSmiGpu> otherTail =
        ParseNvidiaSmiOutput(output.substr(0, lineEnd + 1) + "Other GPU, 1 MiB\n");
    FUZZ_CHECK(firstOnly.has_value() == gpu.has_value(), "a later line decided");
    FUZZ_CHECK(otherTail.has_value() == gpu.has_value(), "a later line decided");
    if (gpu) {
      FUZZ_CHECK(firstOnly->Name == gpu->Name && firstOnly->MemoryMB == gpu->MemoryMB,
                 "a later line changed the figures");
      FUZZ_CHECK(otherTail->Name == gpu->Name && otherTail->MemoryMB == gpu->MemoryMB,
                 "a later line changed the figures");
    }
  }
  if (!gpu) return 0;

  FUZZ_CHECK(IsTrimmed(gpu->Name), gpu->Name.c_str());
  FUZZ_CHECK(gpu->Name.find_first_of(std::string(",\n\0", 3)) == std::string::npos,
             gpu->Name.c_str());
  const std::string again = gpu->Name + ", " + std::to_string(gpu->MemoryMB) + " MiB\r\n";
  const std::optional<TNvidiaSmiGpu> reread = ParseNvidiaSmiOutput(again);
  FUZZ_CHECK(reread && reread->Name == gpu->Name && reread->MemoryMB == gpu->MemoryMB,
             again.c_str());
  return 0;
}
