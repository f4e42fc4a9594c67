#pragma once
// Whether the server could listen on a host and port, asked before it is started: the
// same bind llama-server itself does (name resolved, SO_REUSEADDR, then listen), done
// on a socket that is closed again at once.

#include <cstdint>
#include <optional>
#include <string>

enum class TPortStatus {
  Free,          // the bind succeeded
  Taken,         // another socket listens there (EADDRINUSE)
  HostNotFound,  // the host name does not resolve
  HostNotLocal,  // the address is not one of this computer's (EADDRNOTAVAIL)
  NoPermission,  // the port needs privileges (EACCES), below 1024 in practice
  Failed,        // anything else; ErrorCode tells what
};

struct TPortCheck {
  TPortStatus Status = TPortStatus::Free;
  // errno of the failing call for Failed (or the resolver's code), 0 otherwise.
  int ErrorCode = 0;
};

// Tries to bind `host`:`port` for listening. A port outside 1..65535 is Failed (EINVAL).
// A host ending in ".sock" is a Unix socket path for llama-server and is not checked.
// Blocks for the name lookup: call it off the UI thread when the host is a name that
// may need the network.
TPortCheck CheckPort(const std::string& host, int32_t port);

// The first port from `first` on (at most `count` of them, never past 65535) that
// CheckPort finds Free; nullopt when there is none, or when the host itself is the
// problem (not found, not local).
std::optional<int32_t> NextFreePort(const std::string& host, int32_t first, int32_t count = 100);
