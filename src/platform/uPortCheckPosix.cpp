#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/uPortCheck.h"
#include "platform/uSocketPosix.h"

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// errno of binding and listening on one resolved address, 0 when both succeed.
int TryListen(const addrinfo& addr) {
  TSocket sock(socket(addr.ai_family, addr.ai_socktype | SOCK_CLOEXEC, addr.ai_protocol));
  if (sock.Fd() < 0) return errno;
  int yes = 1;
  setsockopt(sock.Fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (addr.ai_family == AF_INET6) {
    // Dual stack, as the server's own socket: "::" also conflicts with IPv4 listeners.
    int no = 0;
    setsockopt(sock.Fd(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  if (bind(sock.Fd(), addr.ai_addr, addr.ai_addrlen) != 0) return errno;
  // With SO_REUSEADDR a bind can succeed beside a socket that is bound but not yet
  // listening; listen() is where that one is refused.
  if (listen(sock.Fd(), 1) != 0) return errno;
  return 0;
}

TPortCheck FromErrno(int error) {
  switch (error) {
    case EADDRINUSE: return {TPortStatus::Taken, 0};
    case EADDRNOTAVAIL: return {TPortStatus::HostNotLocal, 0};
    case EACCES:
    case EPERM: return {TPortStatus::NoPermission, 0};
    default: return {TPortStatus::Failed, error};
  }
}

}  // namespace

TPortCheck CheckPort(const std::string& host, int32_t port) {
  if (port < 1 || port > 65535) return {TPortStatus::Failed, EINVAL};
  if (EndsWith(host, ".sock")) return {TPortStatus::Free, 0};
  if (host.empty()) return {TPortStatus::HostNotFound, 0};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  TAddrInfoPtr list(raw);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
      case EAI_AGAIN:
      case EAI_FAIL:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY:
#endif
        return {TPortStatus::HostNotFound, 0};
      case EAI_SYSTEM: return {TPortStatus::Failed, errno};
      default: return {TPortStatus::Failed, rc};
    }
  }

  // The server takes the first address it can listen on; a refusal is reported by the
  // most telling error among the addresses tried.
  int inUse = 0, notLocal = 0, firstError = 0;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const int error = TryListen(*a);
    if (error == 0) return {TPortStatus::Free, 0};
    if (error == EADDRINUSE) ++inUse;
    if (error == EADDRNOTAVAIL) ++notLocal;
    if (firstError == 0) firstError = error;
  }
  if (inUse > 0) return {TPortStatus::Taken, 0};
  if (notLocal > 0) return {TPortStatus::HostNotLocal, 0};
  return FromErrno(firstError == 0 ? EADDRNOTAVAIL : firstError);
}

std::optional<int32_t> NextFreePort(const std::string& host, int32_t first, int32_t count) {
  if (first < 1) first = 1;
  for (int32_t port = first; port <= 65535 && port - first < count; ++port) {
    const TPortCheck check = CheckPort(host, port);
    if (check.Status == TPortStatus::Free) return port;
    if (check.Status == TPortStatus::HostNotFound || check.Status == TPortStatus::HostNotLocal)
      return std::nullopt;
  }
  return std::nullopt;
}
