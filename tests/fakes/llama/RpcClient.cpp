#include "fakes/llama/RpcClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

[[noreturn]] void Abort(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);  // an abort in a test leaves no core file
  std::abort();
}

int Connect(const std::string& endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.substr(0, colon).c_str(), endpoint.substr(colon + 1).c_str(), &hints,
                    &found) != 0)
    return -1;
  int fd = -1;
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

std::vector<TRpcWorkerLink> ConnectRpcWorkers(const std::string& list) {
  const char* configured = std::getenv("FAKE_LLAMA_RPC_VERSION");
  const std::string version = configured && *configured ? configured : "3.0.0";
  std::vector<TRpcWorkerLink> links;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    TRpcWorkerLink link;
    link.Endpoint = list.substr(start, end - start);
    start = end + 1;
    if (link.Endpoint.empty()) continue;
    link.Fd = Connect(link.Endpoint);
    if (link.Fd < 0) Abort("Failed to connect to " + link.Endpoint);
    const std::string hello = "HELLO " + version + "\n";
    if (::write(link.Fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size()))
      Abort("Failed to connect to " + link.Endpoint);
    const std::string answer = ReadLine(link.Fd);
    if (answer.rfind("MISMATCH ", 0) == 0)
      Abort("RPC server version mismatch: " + answer.substr(9));
    if (std::sscanf(answer.c_str(), "OK %*s %ld %ld", &link.TotalMiB, &link.FreeMiB) != 2)
      Abort("Failed to connect to " + link.Endpoint);
    links.push_back(link);
  }
  return links;
}

void WatchRpcWorkers(std::vector<TRpcWorkerLink> links) {
  if (links.empty()) return;
  std::thread([links] {
    std::vector<pollfd> watched;
    for (const auto& link : links) watched.push_back({link.Fd, POLLIN, 0});
    for (;;) {
      if (::poll(watched.data(), watched.size(), -1) <= 0) continue;
      for (const pollfd& entry : watched) {
        char byte;
        if (entry.revents && ::read(entry.fd, &byte, 1) <= 0)
          Abort("/ggml/src/ggml-rpc/ggml-rpc.cpp:579: GGML_ASSERT(status) failed");
      }
    }
  }).detach();
}
