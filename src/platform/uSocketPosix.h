#pragma once
// The POSIX socket resources the platform files share, each owned by one object: a
// resolver's address list and a socket descriptor. Private to src/platform.

#include <netdb.h>
#include <unistd.h>

#include <memory>

struct TAddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using TAddrInfoPtr = std::unique_ptr<addrinfo, TAddrInfoFree>;

// One socket descriptor, closed with its owner.
class TSocket {
 public:
  explicit TSocket(int fd) : FFd(fd) {}
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  ~TSocket() {
    if (FFd >= 0) close(FFd);
  }
  int Fd() const { return FFd; }

 private:
  int FFd;
};
