// fake_rpc_server: a stand-in for llama.cpp's RPC worker (ggml-rpc-server) in tests.
//
// Options as the real one takes them: -H HOST (default 127.0.0.1), -p PORT (default
// 50052; 0: any free port), -t N, -d DEVICES, -c. Like the real one it exits with code 0
// when its port is taken or an option is wrong, serves one client at a time, and prints:
//   Starting RPC server v<version>
//     endpoint       : <host>:<port>
//     local cache    : <folder or n/a>
//     Devices:
//     CPU: fake CPU (<total> MiB, <free> MiB free)
// (with any host but 127.0.0.1 the warning block first), "Accepted client connection"
// and "Client connection closed" per client.
//
// Its protocol is a stand-in too, spoken only with the fake llama-server: the client
// sends "HELLO <version>"; the worker answers "OK <version> <total> <free>" when the
// major versions match, else "MISMATCH <version>" and closes. "BIG" asks for a 64 MiB
// answer (a client that vanishes meanwhile raises SIGPIPE, which kills a worker that
// does not ignore it, as the real one is killed).
//
// Test controls (environment):
//   FAKE_RPC_VERSION=a.b.c        its protocol version (default 3.0.0)
//   FAKE_RPC_MEMORY=total,free    MiB (default 16000,15000)
//   FAKE_RPC_SILENT=1             accepts clients and never answers
//   FAKE_RPC_EXIT_AT_ONCE=N       exits with code N right after the banner
//   FAKE_RPC_PORT_FILE=PATH       writes the port it listens on, once bound
//   FAKE_RPC_STARTS_FILE=PATH     appends "start" per start (counts restarts)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string Env(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Lines are written at once: the tests read them as they come.
void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Major(const std::string& version) { return std::atoi(version.c_str()); }

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one line from the client; false at its end.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

void Serve(int client, const std::string& version, const std::string& total,
           const std::string& free) {
  const bool silent = Env("FAKE_RPC_SILENT") == "1";
  std::string line;
  while (ReadLine(client, line)) {
    if (silent) continue;
    if (line.rfind("HELLO ", 0) == 0) {
      if (Major(line.substr(6)) != Major(version)) {
        const std::string answer = "MISMATCH " + version + "\n";
        WriteAll(client, answer.data(), answer.size());
        return;
      }
      const std::string answer = "OK " + version + " " + total + " " + free + "\n";
      WriteAll(client, answer.data(), answer.size());
    } else if (line == "BIG") {
      const std::string block(1024 * 1024, 'x');
      for (int i = 0; i < 64; ++i)
        if (!WriteAll(client, block.data(), block.size())) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 50052;
  std::string cache = "n/a";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "-H" && hasValue) {
      host = argv[++i];
    } else if (arg == "-p" && hasValue) {
      port = std::atoi(argv[++i]);
    } else if ((arg == "-t" || arg == "-d") && hasValue) {
      ++i;
    } else if (arg == "-c") {
      cache = "/tmp/fake-rpc-cache";
    } else {
      Say("error: unknown argument: " + arg);
      return 0;  // as the real one: a wrong option is not an error code
    }
  }
  const std::string version = Env("FAKE_RPC_VERSION", "3.0.0");
  const std::string memory = Env("FAKE_RPC_MEMORY", "16000,15000");
  const std::string total = memory.substr(0, memory.find(','));
  const std::string free = memory.substr(memory.find(',') + 1);
  if (const std::string starts = Env("FAKE_RPC_STARTS_FILE"); !starts.empty())
    std::ofstream(starts, std::ios::app) << "start\n";

  if (host != "127.0.0.1") {
    Say("WARNING: Host ('" + host + "') is != '127.0.0.1'");
    Say("         Never expose the RPC server to an open network!");
    Say("         This is an experimental feature and is not secure!");
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0) {
    Say("Failed to create server socket");
    return 0;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  if (const std::string portFile = Env("FAKE_RPC_PORT_FILE"); !portFile.empty()) {
    const std::string temporary = portFile + ".tmp";
    std::ofstream(temporary) << port << "\n";
    std::rename(temporary.c_str(), portFile.c_str());
  }

  Say("Starting RPC server v" + version);
  Say("  endpoint       : " + host + ":" + std::to_string(port));
  Say("  local cache    : " + cache);
  Say("Devices:");
  Say("  CPU: fake CPU (" + total + " MiB, " + free + " MiB free)");
  if (const std::string code = Env("FAKE_RPC_EXIT_AT_ONCE"); !code.empty())
    return std::atoi(code.c_str());

  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    Say("Accepted client connection");
    Serve(client, version, total, free);
    ::close(client);
    Say("Client connection closed");
  }
}
