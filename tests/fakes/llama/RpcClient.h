#pragma once
// The fake llama-server's side of --rpc (see fake_llama_server.cpp's header and
// fake_rpc_server.cpp for the stand-in protocol).

#include <string>
#include <vector>

struct TRpcWorkerLink {
  std::string Endpoint;  // "host:port" as --rpc names it
  int Fd = -1;
  long TotalMiB = 0;
  long FreeMiB = 0;
};

// Connects to each worker of the comma-separated list and greets it with this engine's
// protocol version (FAKE_LLAMA_RPC_VERSION, default 3.0.0). As current builds do, aborts
// (exit code 134) with "Failed to connect to <h:p>" for a worker that cannot be reached
// and "RPC server version mismatch: <v>" for one of another major version. A worker that
// accepts and never answers keeps it waiting, as it keeps the real one.
std::vector<TRpcWorkerLink> ConnectRpcWorkers(const std::string& list);

// Keeps the links open on a thread of their own; when a worker goes away the server
// aborts with the line older builds print ("ggml-rpc.cpp:<n>: GGML_ASSERT(status) failed").
void WatchRpcWorkers(std::vector<TRpcWorkerLink> links);
