/*
 * Walks the system's interface list once and keeps the IPv4 addresses of interfaces that are up,
 * split into loopback and others with duplicates dropped; the loopback list is returned only when
 * no other address was found.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include "platform/uNetAddresses.h"

namespace {

struct TIfAddrsFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

std::vector<std::string> LocalIpv4Addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  // The list is released with freeifaddrs on every path out of the function.
  const std::unique_ptr<ifaddrs, TIfAddrsFree> list(raw);
  std::vector<std::string> others;
  std::vector<std::string> loopback;
  for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP)) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    // 127.0.0.0/8 is loopback whatever the interface's flags say.
    const bool isLoopback =
        (entry->ifa_flags & IFF_LOOPBACK) || (ntohl(address->sin_addr.s_addr) >> 24) == 127;
    std::vector<std::string>& into = isLoopback ? loopback : others;
    // A linear search keeps the first occurrence in the system's order, so an address on two
    // interfaces appears once.
    if (std::find(into.begin(), into.end(), text) == into.end()) into.emplace_back(text);
  }
  return others.empty() ? loopback : others;
}
