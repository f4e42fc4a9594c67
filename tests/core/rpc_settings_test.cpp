// What config.ini keeps of several PCs: the workers with their ticks, this PC's sharing and
// the addresses agreed to, read back as written; a bad line is named and the rest loads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uAppConfig.h"
#include "support/TestSupport.h"

namespace {

// Each test gets its own temporary folder. Program ends with a slash, so "config.ini" is appended
// to it directly.
class RpcSettingsConfig : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string Program = Dir / "prog/";
};

TEST_F(RpcSettingsConfig, WorkersAndSharingOutliveTheProgram) {
  {
    TAppConfig config(Program);
    // Load returns the problems it found; a folder with no config.ini yet gives none.
    ASSERT_TRUE(config.Load().empty());
    config.Rpc.Workers = {
        {"192.168.1.7", 50052, true}, {"pc-studio", 6000, false}, {"fe80::1", 50053, true}};
    config.Rpc.ShareHost = "0.0.0.0";
    config.Rpc.SharePort = 50060;
    config.Rpc.ShareThreads = 6;
    config.Rpc.ShareCache = true;
    config.Rpc.AllowShare("0.0.0.0");
    config.Rpc.AllowShare("127.0.0.1");  // loopback needs no consent: not kept
    config.Save();
  }
  const std::string text = ReadFile(Program + "config.ini");
  // Workers are written in order as PC1, PC2 and so on, each as host:port followed by 1 or 0 for
  // the flag. The IPv6 address is bracketed so its colons are not read as the port.
  EXPECT_NE(text.find("[PCRemoti]\nPC1=192.168.1.7:50052,1\nPC2=pc-studio:6000,0\n"
                      "PC3=[fe80::1]:50053,1\n"),
            std::string::npos)
      << text;
  TAppConfig config(Program);
  ASSERT_TRUE(config.Load().empty());
  EXPECT_EQ(config.Rpc.Workers.size(), 3u);
  EXPECT_EQ(config.Rpc.Workers[1], (TRpcWorkerAddress{"pc-studio", 6000, false}));
  EXPECT_EQ(config.Rpc.Workers[2], (TRpcWorkerAddress{"fe80::1", 50053, true}));
  // UsedWorkers keeps only the workers whose flag is set: two of the three.
  EXPECT_EQ(config.Rpc.UsedWorkers().size(), 2u);
  EXPECT_EQ(config.Rpc.ShareHost, "0.0.0.0");
  EXPECT_EQ(config.Rpc.SharePort, 50060);
  EXPECT_EQ(config.Rpc.ShareThreads, 6);
  EXPECT_TRUE(config.Rpc.ShareCache);
  EXPECT_EQ(config.Rpc.ShareConsents, std::vector<std::string>{"0.0.0.0"});
  // Loopback is allowed without a stored consent, while an unlisted address is not.
  EXPECT_TRUE(config.Rpc.MayShareOn("127.0.0.1"));
  EXPECT_FALSE(config.Rpc.MayShareOn("192.168.1.5"));
}

// The three bad lines are an option-like host, a flag that is neither 0 nor 1, and an out-of-range
// port. Each problem quotes its own line, in file order. PC2, Cache=1 and the Params port still
// load, and the share port falls back to the default.
TEST_F(RpcSettingsConfig, ABadLineIsNamedAndTheRestLoads) {
  WriteFile(Program + "config.ini",
            "[Params]\nPort=9000\n[PCRemoti]\nPC1=--list-devices,1\nPC2=10.0.0.2:50052,1\n"
            "PC3=10.0.0.3:50052,forse\n[Condivisione]\nPorta=99999\nCache=1\n");
  TAppConfig config(Program);
  const std::vector<std::string> problems = config.Load();
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("PC1=--list-devices,1"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("PC3="), std::string::npos) << problems[1];
  EXPECT_NE(problems[2].find("Porta=99999"), std::string::npos) << problems[2];
  EXPECT_EQ(config.Rpc.Workers, (std::vector<TRpcWorkerAddress>{{"10.0.0.2", 50052, true}}));
  EXPECT_EQ(config.Rpc.SharePort, kDefaultRpcPort);
  EXPECT_TRUE(config.Rpc.ShareCache);
  EXPECT_EQ(config.Port, 9000);
}

}  // namespace
