// Sharing this PC's memory, without a window, against the fake RPC worker: the consent
// and port checks before anything starts, readiness by connection, the client shown from
// the worker's own lines, SIGPIPE ignored, and the restarts with their waits and give-up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/uPortCheck.h"
#include "platform/uProcess.h"
#include "platform/uUiQueue.h"
#include "platform/uWorkers.h"
#include "server/uRpcShare.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A TCP socket of the test's own: a listener that takes a port, or a client.
class TTestSocket {
 public:
  TTestSocket() : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~TTestSocket() {
    if (FFd >= 0) ::close(FFd);
  }
  // Listens on 127.0.0.1 on a port of the system's choice, and says which.
  int Listen() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(FFd, 1) != 0)
      return -1;
    socklen_t length = sizeof address;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  bool Connect(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  void Send(const std::string& text) {
    ASSERT_EQ(::write(FFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(FFd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Close() {
    ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

class RpcShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BindUiThreadToCurrent();
    fs::create_directories(FDir.Path() + "bin");
    fs::copy_file(TOVIMERE_FAKE_RPC_SERVER, FDir.Path() + "bin/" + kRpcWorkerExe);
    setenv("FAKE_RPC_STARTS_FILE", StartsFile().c_str(), 1);
  }
  void TearDown() override {
    FShare.reset();
    unsetenv("FAKE_RPC_STARTS_FILE");
    unsetenv("FAKE_RPC_EXIT_AT_ONCE");
    EXPECT_TRUE(PumpUiUntil([] { return ActiveWorkers() == 0; }));
  }

  std::string StartsFile() const { return FDir.Path() + "starts.txt"; }
  int Starts() const {
    if (!fs::exists(StartsFile())) return 0;
    const std::string text = ReadFile(StartsFile());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  TRpcShareOptions Options(const std::string& host = "127.0.0.1") const {
    TRpcShareOptions options;
    options.ExePath = FindRpcWorker(FDir.Path() + "bin");
    options.Host = host;
    options.Port = NextFreePort(host, 20000 + getpid() % 20000).value_or(0);
    options.BackoffUnit = 1ms;
    options.ProbeInterval = 5ms;
    return options;
  }
  TRpcShare& Share() {
    if (!FShare) {
      FShare = std::make_unique<TRpcShare>(
          TRpcShareEvents{[this] { FStates.push_back(FShare->StatusText()); },
                          [this](const std::string& line) { FLog.push_back(line); }});
    }
    return *FShare;
  }
  bool WaitForState(TRpcShareState state) {
    return PumpUiUntil([&] { return Share().State() == state; });
  }

  TTempDir FDir;
  std::unique_ptr<TRpcShare> FShare;
  std::vector<std::string> FStates;
  std::vector<std::string> FLog;
};

TEST_F(RpcShareTest, NothingStartsWithoutConsentOnTheNetworkOrOnATakenPort) {
  TRpcShareOptions open = Options("0.0.0.0");
  EXPECT_FALSE(Share().Start(open));
  EXPECT_NE(Share().Error().find("serve prima il tuo consenso"), std::string::npos)
      << Share().Error();

  TTestSocket taken;
  TRpcShareOptions local = Options();
  local.Port = taken.Listen();
  ASSERT_GT(local.Port, 0);
  EXPECT_FALSE(Share().Start(local));
  EXPECT_EQ(Share().Error(), "La porta " + std::to_string(local.Port) +
                                 " è già in uso su 127.0.0.1: scegli un'altra porta.");

  TRpcShareOptions missing = Options();
  missing.ExePath.clear();
  EXPECT_FALSE(Share().Start(missing));
  EXPECT_NE(Share().Error().find("non contiene il programma"), std::string::npos);

  EXPECT_EQ(Share().State(), TRpcShareState::Stopped);
  EXPECT_EQ(Starts(), 0);

  // With consent, every address is shared.
  open.NetworkConsent = true;
  ASSERT_TRUE(Share().Start(open)) << Share().Error();
  ASSERT_TRUE(WaitForState(TRpcShareState::Waiting));
  EXPECT_EQ(Share().StatusText(),
            "Condiviso su 0.0.0.0:" + std::to_string(open.Port) + " — in attesa");
  EXPECT_NE(std::find(FLog.begin(), FLog.end(), "WARNING: Host ('0.0.0.0') is != '127.0.0.1'"),
            FLog.end());
}

TEST_F(RpcShareTest, TheClientIsNamedAndOneThatVanishesMidAnswerLeavesTheWorkerRunning) {
  const TRpcShareOptions options = Options();
  ASSERT_TRUE(Share().Start(options)) << Share().Error();
  ASSERT_TRUE(WaitForState(TRpcShareState::Waiting));

  auto client = std::make_unique<TTestSocket>();
  ASSERT_TRUE(client->Connect(options.Port));
  client->Send("HELLO 3.1.0\n");
  EXPECT_EQ(client->ReadLine(), "OK 3.0.0 16000 15000");
  ASSERT_TRUE(WaitForState(TRpcShareState::InUse));
  EXPECT_EQ(Share().StatusText(),
            "Condiviso su 127.0.0.1:" + std::to_string(options.Port) + " — in uso da 127.0.0.1");

  // Asks for a long answer and goes away without reading it.
  client->Send("BIG\n");
  client->Close();
  ASSERT_TRUE(WaitForState(TRpcShareState::Waiting));
  TTestSocket next;
  ASSERT_TRUE(next.Connect(options.Port));
  next.Send("HELLO 3.0.0\n");
  EXPECT_EQ(next.ReadLine(), "OK 3.0.0 16000 15000");
  EXPECT_EQ(Starts(), 1);  // the same worker, never restarted
  EXPECT_TRUE(Share().RestartWaits().empty());

  Share().Stop();
  EXPECT_EQ(Share().StatusText(), "Fermato");
  EXPECT_EQ(FLog.back(), "Condivisione fermata.");
}

// Without the worker's own SIGPIPE setting the same client kills it: what the test above
// holds is the setting, not the fake's kindness.
TEST_F(RpcShareTest, AWorkerThatDoesNotIgnoreSigpipeDiesOfAVanishedClient) {
  const int port = NextFreePort("127.0.0.1", 30000 + getpid() % 20000).value_or(0);
  TSpawnRequest request;
  request.Argv = {FindRpcWorker(FDir.Path() + "bin"), "-p", std::to_string(port)};
  TSpawnResult spawned = TChildProcess::Spawn(request);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(WaitUntil([&] {
    TTestSocket probe;
    return probe.Connect(port);
  }));
  TTestSocket client;
  ASSERT_TRUE(client.Connect(port));
  client.Send("BIG\n");
  client.Close();
  ASSERT_TRUE(spawned->WaitFor(30s));
  ASSERT_TRUE(spawned->Exit());
  EXPECT_TRUE(spawned->Exit()->Signaled);
  EXPECT_EQ(spawned->Exit()->Code, SIGPIPE);
}

TEST_F(RpcShareTest, AnEndingWorkerIsRestartedWithGrowingWaitsAndGivenUpAfterFiveExits) {
  setenv("FAKE_RPC_EXIT_AT_ONCE", "1", 1);
  ASSERT_TRUE(Share().Start(Options())) << Share().Error();
  ASSERT_TRUE(PumpUiUntil([&] { return !Share().Error().empty(); }));
  EXPECT_EQ(Share().State(), TRpcShareState::Stopped);
  EXPECT_EQ(Starts(), TRpcShare::kMaxExits);
  EXPECT_EQ(Share().RestartWaits(), (std::vector<std::chrono::milliseconds>{1ms, 2ms, 4ms, 8ms}));
  const std::string& error = Share().Error();
  EXPECT_EQ(error.rfind("La condivisione è stata fermata: il programma è terminato 5 volte in due "
                        "minuti (l'ultima: terminato con codice 1). Ultime righe:",
                        0),
            0u)
      << error;
  EXPECT_NE(error.find("Starting RPC server v3.0.0"), std::string::npos) << error;
}

TEST(RpcWorker, TheOlderProgramNameIsFoundAndTheArgumentsFollowTheOptions) {
  TTempDir dir;
  EXPECT_EQ(FindRpcWorker(dir.Path()), "");
  WriteFile(dir.Path() + kOldRpcWorkerExe, "");
  EXPECT_EQ(FindRpcWorker(dir.Path()), dir.Path() + kOldRpcWorkerExe);
  WriteFile(dir.Path() + kRpcWorkerExe, "");
  EXPECT_EQ(FindRpcWorker(dir.Path()), dir.Path() + kRpcWorkerExe);

  TRpcShareOptions options;
  options.ExePath = "/x/ggml-rpc-server";
  options.Host = "192.168.1.5";
  EXPECT_EQ(RpcWorkerArguments(options),
            (std::vector<std::string>{"/x/ggml-rpc-server", "-H", "192.168.1.5", "-p", "50052"}));
  options.Threads = 6;
  options.LocalCache = true;
  EXPECT_EQ(RpcWorkerArguments(options),
            (std::vector<std::string>{"/x/ggml-rpc-server", "-H", "192.168.1.5", "-p", "50052",
                                      "-t", "6", "-c"}));
}

}  // namespace
