#pragma once
// Plain TCP questions about other programs' sockets: whether something accepts a
// connection, and who is connected to a port of this machine.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

enum class TConnectResult {
  Accepted,     // a connection was made (and closed again at once)
  Refused,      // nothing listens there
  TimedOut,     // no answer within the limit (a machine switched off, a firewall)
  HostNotFound  // the name does not resolve
};

// Connects to `host`:`port` and closes again at once: harmless to a server that serves
// one client at a time, which sees a client come and go. Waits at most `limit`.
TConnectResult TryConnect(const std::string& host, int32_t port, std::chrono::milliseconds limit);

// The IPv4 addresses of the peers with an established connection to local `port`, from
// the kernel's table; empty when there is none or the table cannot be read.
std::vector<std::string> PeersOfLocalPort(int32_t port);
