#include "fakes/llama/ListDevices.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/llama/RpcClient.h"

namespace {

// What a Vulkan build on a PC with one AMD card prints, with the loader's lines first.
const char* const kDefaultDevices = "  Vulkan0: AMD Radeon RX 7800 XT (16368 MiB, 15824 MiB free)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void Print(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<int> RunListDevices(int argc, char** argv) {
  bool asked = false;
  std::string workers;
  std::string devices;
  bool devicesGiven = false, fromFlags = false;
  std::string hitsFile;
  if (const char* value = std::getenv("FAKE_LLAMA_DEVICES")) {
    devices = value;
    devicesGiven = true;
  }
  if (const char* value = std::getenv("FAKE_LLAMA_DEVICES_HITS_FILE")) hitsFile = value;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list-devices") {
      asked = true;
    } else if (arg == "--devices" && i + 1 < argc) {
      // The flags replace the variable's lines.
      if (!fromFlags) devices.clear();
      fromFlags = devicesGiven = true;
      devices += std::string(devices.empty() ? "" : "\n") + argv[++i];
    } else if (arg == "--rpc" && i + 1 < argc) {
      workers = argv[++i];
    }
  }
  if (!asked) return std::nullopt;
  if (!hitsFile.empty()) std::ofstream(hitsFile, std::ios::app) << "list-devices\n";
  if (!devicesGiven) devices = kDefaultDevices;
  // A GPU engine without its runtime loads no GPU backend: the heading is all it prints.
  std::string text;
  if (devices != "none") {
    // With a backend loaded the real engine says so before the list.
    text =
        "load_backend: loaded RPC backend from ./libggml-rpc.so\n"
        "ggml_vulkan: Found 1 Vulkan devices:\n"
        "Available devices:\n";
    for (const std::string& line : Lines(devices)) text += line + "\n";
  } else {
    text = "Available devices:\n";
  }
  // The workers come after this PC's own devices, in the order --rpc names them.
  int number = 0;
  for (const TRpcWorkerLink& link : ConnectRpcWorkers(workers)) {
    text += "  RPC" + std::to_string(number++) + ": " + link.Endpoint + " (" +
            std::to_string(link.TotalMiB) + " MiB, " + std::to_string(link.FreeMiB) +
            " MiB free)\n";
    ::close(link.Fd);
  }
  Print(text);
  return 0;
}
