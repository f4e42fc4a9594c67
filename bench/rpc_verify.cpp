// "Verifica" of three workers: one ready (the fake worker), one unreachable (nothing
// listens) and one silent (accepts, never answers). The whole check must end within 2.5 s
// and name each; prints the time of each round and the verdicts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "platform/uPortCheck.h"
#include "platform/uProcess.h"
#include "server/uRpcWorkers.h"

namespace {

const char* Verdict(TRpcWorkerStatus status) {
  switch (status) {
    case TRpcWorkerStatus::Ready: return "pronto";
    case TRpcWorkerStatus::Unreachable: return "non raggiungibile";
    case TRpcWorkerStatus::NotRpc: return "non risponde come worker";
    case TRpcWorkerStatus::OtherVersion: return "altra versione";
    case TRpcWorkerStatus::NotChecked: return "non verificato";
  }
  return "?";
}

}  // namespace

int main() {
  const int readyPort = NextFreePort("127.0.0.1", 41000).value_or(0);
  TSpawnRequest request;
  request.Argv = {TOVIMERE_FAKE_RPC_SERVER, "-p", std::to_string(readyPort)};
  TSpawnResult worker = TChildProcess::Spawn(request);
  if (!worker) return 1;
  while (CheckPort("127.0.0.1", readyPort).Status != TPortStatus::Taken) usleep(10000);

  // The silent one: a listener whose connections are accepted by the kernel and never read.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(silent, 8);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const int silentPort = ntohs(address.sin_port);
  const int nobodyPort = NextFreePort("127.0.0.1", 43000).value_or(1);

  const std::vector<TRpcWorkerAddress> workers = {
      {"127.0.0.1", readyPort}, {"127.0.0.1", nobodyPort}, {"127.0.0.1", silentPort}};
  TRpcVerifyOptions options;
  options.ServerExe = TOVIMERE_FAKE_LLAMA_SERVER;
  std::vector<double> rounds;
  std::vector<TRpcWorkerCheck> checks;
  for (int round = 0; round < 5; ++round) {
    const auto start = TClock::now();
    checks = VerifyRpcWorkers(workers, options);
    rounds.push_back(Seconds(TClock::now() - start));
  }
  std::sort(rounds.begin(), rounds.end());
  std::printf(
      "Verifica di 3 PC (pronto, nessuno in ascolto, muto), 5 giri: mediana %.3f s, "
      "peggiore %.3f s (obiettivo: entro 2,5 s)\n",
      rounds[rounds.size() / 2], rounds.back());
  for (const TRpcWorkerCheck& check : checks)
    std::printf("  %s: %s\n", check.Address.Text().c_str(), Verdict(check.Status));
  close(silent);
  return rounds.back() <= 2.5 ? 0 : 1;
}
