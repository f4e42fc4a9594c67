#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/uSocketPosix.h"
#include "platform/uTcpProbe.h"

namespace {

// Remaining time of `limit` since `start`, never negative.
int RemainingMs(std::chrono::steady_clock::time_point start, std::chrono::milliseconds limit) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return spent >= limit ? 0 : static_cast<int>((limit - spent).count());
}

}  // namespace

TConnectResult TryConnect(const std::string& host, int32_t port, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return TConnectResult::HostNotFound;
  const TAddrInfoPtr addresses(found);
  TConnectResult result = TConnectResult::Refused;
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    const TSocket socket(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (socket.Fd() < 0) continue;
    if (::connect(socket.Fd(), a->ai_addr, a->ai_addrlen) == 0) return TConnectResult::Accepted;
    if (errno != EINPROGRESS) continue;
    pollfd watch{socket.Fd(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&watch, 1, RemainingMs(start, limit));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      result = TConnectResult::TimedOut;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (ready > 0 && ::getsockopt(socket.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0)
      return TConnectResult::Accepted;
    if (error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH)
      result = TConnectResult::TimedOut;
  }
  return result;
}

std::vector<std::string> PeersOfLocalPort(int32_t port) {
  // /proc/net/tcp: "sl local_address rem_address st ...", addresses as hex "AABBCCDD:PPPP"
  // in the kernel's byte order; state 01 is ESTABLISHED.
  std::vector<std::string> peers;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != "01") continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
      continue;
    const auto remoteColon = remote.find(':');
    if (remoteColon == std::string::npos) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::stoul(remote.substr(0, remoteColon), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text)) peers.emplace_back(text);
  }
  return peers;
}
