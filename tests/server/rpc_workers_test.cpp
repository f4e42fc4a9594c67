// Using other PCs' memory, against fake RPC workers and the fake llama-server: the check
// of each worker, the server's options, the watch while it runs, and the explained end.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uPortCheck.h"
#include "platform/uProcess.h"
#include "platform/uTcpProbe.h"
#include "platform/uUiQueue.h"
#include "platform/uWorkers.h"
#include "server/uLlamaProcess.h"
#include "server/uRpcWorkers.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(RpcWorkerAddress, WorkersAreReadAsHostAndPortAndNothingElse) {
  struct TCase {
    const char* Text;
    std::optional<TRpcWorkerAddress> Expected;
  };
  const std::vector<TCase> cases = {
      {"192.168.1.7:50052", TRpcWorkerAddress{"192.168.1.7", 50052}},
      {" pc-studio ", TRpcWorkerAddress{"pc-studio", kDefaultRpcPort}},
      {"pc.lan:6000", TRpcWorkerAddress{"pc.lan", 6000}},
      {"[fe80::1]:50053", TRpcWorkerAddress{"fe80::1", 50053}},
      {"[::1]", TRpcWorkerAddress{"::1", kDefaultRpcPort}},
      {"", std::nullopt},
      {"pc:", std::nullopt},
      {"pc:0", std::nullopt},
      {"pc:65536", std::nullopt},
      {"pc:12a", std::nullopt},
      {"fe80::1", std::nullopt},
      {"--list-devices", std::nullopt},
      {"-h:1", std::nullopt},
      {"pc studio:1", std::nullopt},
      {"pc;rm:1", std::nullopt},
      {"a,b:1", std::nullopt},
  };
  for (const TCase& c : cases) EXPECT_EQ(ParseRpcWorkerAddress(c.Text), c.Expected) << c.Text;
}

TEST(RpcWorkerArguments, RpcComesWithASplitInProportionToFreeMemory) {
  const std::vector<TEngineDevice> gpu = {{"Vulkan0", "AMD Radeon", 16000, 12000, ""}};
  const TRpcWorkerAddress a{"10.0.0.2", 50052};
  const TRpcWorkerAddress b{"10.0.0.3", 50052};
  TRpcWorkerAddress off{"10.0.0.4", 50052};
  off.Used = false;
  const TRpcWorkerCheck readyA{a, TRpcWorkerStatus::Ready, 24000, 6000, ""};
  const TRpcWorkerCheck readyB{b, TRpcWorkerStatus::Ready, 8000, 6000, ""};
  struct TCase {
    const char* Name;
    std::vector<TEngineDevice> Local;
    std::vector<TRpcWorkerAddress> Workers;
    std::vector<TRpcWorkerCheck> Checks;
    std::vector<std::string> Expected;
  };
  const std::vector<TCase> cases = {
      {"no worker", gpu, {}, {}, {}},
      {"only unticked", gpu, {off}, {}, {}},
      {"GPU and two workers",
       gpu,
       {a, off, b},
       {readyA, readyB},
       {"--rpc", "10.0.0.2:50052,10.0.0.3:50052", "--tensor-split", "0.500,0.250,0.250"}},
      {"CPU-only PC: the workers alone",
       {},
       {a, b},
       {readyA, readyB},
       {"--rpc", "10.0.0.2:50052,10.0.0.3:50052", "--tensor-split", "0.500,0.500"}},
      {"a worker never checked: the engine's own split",
       gpu,
       {a, b},
       {readyA},
       {"--rpc", "10.0.0.2:50052,10.0.0.3:50052"}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(RpcServerArguments(c.Workers, c.Local, c.Checks), c.Expected) << c.Name;
  // An ended server's workers are read back from its options.
  EXPECT_EQ(RpcWorkersOf(RpcServerArguments({a, off, b}, gpu, {readyA, readyB})),
            (std::vector<TRpcWorkerAddress>{a, b}));
  EXPECT_TRUE(RpcWorkersOf({}).empty());

  EXPECT_EQ(RpcWorkersFreeBytes(
                {readyA, readyB, TRpcWorkerCheck{b, TRpcWorkerStatus::Unreachable, 0, 0, ""}}),
            int64_t{12000} * 1024 * 1024);
}

TEST(RpcWorkerDiagnosis, TheWorkerAndTheCauseAreNamedFromTheLastLines) {
  const std::vector<TRpcWorkerAddress> workers = {{"10.0.0.2", 50052}, {"10.0.0.3", 50052}};
  struct TCase {
    std::vector<std::string> Lines;
    std::vector<TRpcWorkerAddress> Workers;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {{"load_backend: loaded RPC backend", "Failed to connect to 10.0.0.3:50052"},
       workers,
       "Il server si è fermato: il PC remoto 10.0.0.3:50052 non risponde. Avvia la condivisione "
       "su quel PC, o togli la spunta, e riprova."},
      {{"RPC server version mismatch: 2.0.0"},
       workers,
       "Il server si è fermato: il PC remoto usa un'altra versione del motore. Installa la "
       "stessa build su ogni PC."},
      {{"/ggml/src/ggml-rpc/ggml-rpc.cpp:579: GGML_ASSERT(status) failed"},
       {workers[0]},
       "Il server si è fermato: il collegamento con il PC remoto 10.0.0.2:50052 si è interrotto "
       "(condivisione fermata, PC spento o rete caduta)."},
      {{"/ggml/src/ggml-rpc/ggml-rpc.cpp:579: GGML_ASSERT(status) failed"},
       workers,
       "Il server si è fermato: il collegamento con un PC remoto si è interrotto (condivisione "
       "fermata, PC spento o rete caduta)."},
      {{"error loading model"}, workers, ""},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(RpcExitDiagnosis(c.Lines, c.Workers), c.Expected) << c.Lines.front();
}

// Fake workers of each kind, started as children, and the engine that asks them.
class RpcWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BindUiThreadToCurrent();
    FServerExe = FDir.Path() + "llama-server";
    fs::copy_file(TOVIMERE_FAKE_LLAMA_SERVER, FServerExe);
    setenv("FAKE_LLAMA_DEVICES", "none", 1);
  }
  void TearDown() override {
    unsetenv("FAKE_LLAMA_DEVICES");
    FWorkers.clear();
    EXPECT_TRUE(PumpUiUntil([] { return ActiveWorkers() == 0; }));
  }

  // A fake worker on a free port, with `variable`=`value` in its environment.
  TRpcWorkerAddress StartWorker(const char* variable = nullptr, const char* value = nullptr) {
    const int port =
        NextFreePort("127.0.0.1", 40000 + static_cast<int>(FWorkers.size()) * 7 + getpid() % 9000)
            .value_or(0);
    if (variable) setenv(variable, value, 1);
    TSpawnRequest request;
    request.Argv = {TOVIMERE_FAKE_RPC_SERVER, "-p", std::to_string(port)};
    TSpawnResult spawned = TChildProcess::Spawn(request);
    if (variable) unsetenv(variable);
    EXPECT_TRUE(spawned);
    FWorkers.push_back(std::move(*spawned.Child));
    EXPECT_TRUE(
        WaitUntil([&] { return CheckPort("127.0.0.1", port).Status == TPortStatus::Taken; }));
    return {"127.0.0.1", port};
  }

  TTempDir FDir;
  std::string FServerExe;
  std::vector<TChildProcess> FWorkers;
};

TEST_F(RpcWorkersTest, EachWorkerIsCheckedAndNamedWithItsMemoryOrWhyNot) {
  const TRpcWorkerAddress ready = StartWorker("FAKE_RPC_MEMORY", "24576,16384");
  const TRpcWorkerAddress other = StartWorker("FAKE_RPC_VERSION", "4.0.0");
  const TRpcWorkerAddress silent = StartWorker("FAKE_RPC_SILENT", "1");
  const TRpcWorkerAddress nothing{"127.0.0.1",
                                  NextFreePort("127.0.0.1", 45000 + getpid() % 9000).value_or(1)};
  // Something that accepts and hangs up: not an RPC worker.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const TRpcWorkerAddress stranger{"127.0.0.1", ntohs(address.sin_port)};
  std::thread hangUp([listener] {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client >= 0) ::close(client);  // the connection check
    const int second = ::accept(listener, nullptr, nullptr);
    if (second >= 0) ::close(second);  // the engine's greeting
  });

  TRpcVerifyOptions options;
  options.ServerExe = FServerExe;
  options.ThisBuild = "build 4321";
  options.ListLimit = 1500ms;
  const auto checks = VerifyRpcWorkers({ready, other, silent, nothing, stranger}, options);
  hangUp.join();
  ::close(listener);
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0].Status, TRpcWorkerStatus::Ready);
  EXPECT_EQ(checks[0].TotalMiB, 24576);
  EXPECT_EQ(checks[0].FreeMiB, 16384);
  EXPECT_EQ(checks[1].Status, TRpcWorkerStatus::OtherVersion);
  EXPECT_EQ(checks[2].Status, TRpcWorkerStatus::NotRpc);
  EXPECT_EQ(checks[3].Status, TRpcWorkerStatus::Unreachable);
  EXPECT_EQ(checks[4].Status, TRpcWorkerStatus::NotRpc);
  for (std::size_t i = 0; i < checks.size(); ++i)
    EXPECT_EQ(checks[i].Address,
              (std::vector<TRpcWorkerAddress>{ready, other, silent, nothing, stranger}[i]));

  EXPECT_EQ(RpcWorkerCheckText(checks[0]), "24 GB, 16 GB liberi");
  EXPECT_EQ(RpcWorkerCheckText(checks[1], options.ThisBuild),
            "usa un'altra versione del motore (protocollo 4.0.0): su ogni PC serve la stessa "
            "build (questo PC: build 4321)");
  EXPECT_EQ(RpcWorkerCheckText(checks[2]),
            "risponde, ma non come la condivisione di llama.cpp (nessuna risposta)");
  EXPECT_EQ(RpcWorkerCheckText(checks[3]).rfind("non raggiungibile", 0), 0u);

  // While our server uses them, a worker is only tried, never asked.
  options.InUseByServer = true;
  const auto busy = VerifyRpcWorkers({ready}, options);
  EXPECT_EQ(busy.front().Status, TRpcWorkerStatus::NotChecked);
}

TEST_F(RpcWorkersTest, AWorkerThatGoesAwayIsWarnedAboutThenTheServersEndIsExplained) {
  const TRpcWorkerAddress worker = StartWorker();
  const std::string model = FDir.Path() + "m.gguf";
  WriteFile(model, "GGUF");
  TServerPlan plan{FServerExe, model, {}, {}};
  plan.Params.Port = NextFreePort("127.0.0.1", 47000 + getpid() % 9000).value_or(0);
  plan.RpcArguments = RpcServerArguments({worker}, {}, {});
  EXPECT_EQ(TLlamaProcess::BuildArguments(plan).at(1), "--rpc");
  EXPECT_EQ(TLlamaProcess::BuildArguments(plan).at(2), worker.Text());

  TLlamaProcess server;
  std::vector<std::string> log;
  server.SetOnLog([&](TLlamaProcess&, const std::string& line) { log.push_back(line); });
  ASSERT_TRUE(server.Start(plan)) << server.StartError();
  // The server holds its connection to the worker.
  ASSERT_TRUE(PumpUiUntil([&] { return !PeersOfLocalPort(worker.Port).empty(); }));

  std::vector<std::string> warnings;
  TRpcWatch watch(
      {worker}, [&](const std::string& line) { warnings.push_back(line); }, 20ms);
  FWorkers.front().Kill();
  ASSERT_TRUE(FWorkers.front().WaitFor(10s));
  ASSERT_TRUE(PumpUiUntil([&] { return !warnings.empty(); }));
  EXPECT_EQ(warnings.front(), "Il PC remoto " + worker.Text() + " non risponde.");

  ASSERT_TRUE(PumpUiUntil([&] { return !server.IsRunning(); }));
  server.ReleaseEnded();
  ASSERT_TRUE(server.LastExit());
  EXPECT_TRUE(server.LastExit()->Signaled);
  EXPECT_EQ(server.LastExit()->Code, SIGABRT);
  EXPECT_EQ(RpcExitDiagnosis(server.LastOutputLines(), {worker}),
            "Il server si è fermato: il collegamento con il PC remoto " + worker.Text() +
                " si è interrotto (condivisione fermata, PC spento o rete caduta).");
}

}  // namespace
