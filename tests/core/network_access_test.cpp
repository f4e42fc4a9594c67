// Which hosts count as this machine only, the key's default by host, and the consents per
// address as config.ini keeps them.

#include <gtest/gtest.h>

#include <string>

#include "core/uAppConfig.h"
#include "core/uNetworkAccess.h"
#include "support/TestSupport.h"

namespace {

TEST(NetworkAccess, LoopbackAndWildcardHosts) {
  struct TCase {
    const char* Host;
    bool Loopback;
    bool Wildcard;
  };
  const TCase cases[] = {
      {"127.0.0.1", true, false},
      {"127.1.2.3", true, false},
      {"::1", true, false},
      {"[::1]", true, false},
      {"localhost", true, false},
      {"LocalHost", true, false},
      {" 127.0.0.1 ", true, false},
      {"/tmp/llama.sock", true, false},
      {"0.0.0.0", false, true},
      {"::", false, true},
      {"[::]", false, true},
      {"", false, true},
      {"192.168.1.20", false, false},
      {"128.0.0.1", false, false},
      {"fe80::1", false, false},
      {"example.org", false, false},
      {"localhost.example.org", false, false},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.Host), c.Loopback) << c.Host;
    EXPECT_EQ(IsWildcardHost(c.Host), c.Wildcard) << c.Host;
  }
}

TEST(NetworkAccess, TheKeyIsRequiredBeyondLoopbackUnlessTheUserChose) {
  // With RequireApiKey unset, the key is required only off loopback; once it is set either way,
  // the user's choice overrides the host default.
  TNetworkAccess access;
  EXPECT_FALSE(access.KeyRequiredFor("127.0.0.1"));
  EXPECT_TRUE(access.KeyRequiredFor("0.0.0.0"));
  access.RequireApiKey = false;
  EXPECT_FALSE(access.KeyRequiredFor("0.0.0.0"));
  access.RequireApiKey = true;
  EXPECT_TRUE(access.KeyRequiredFor("127.0.0.1"));
}

TEST(NetworkAccess, ConsentIsPerAddressAndCanBeWithdrawn) {
  // Loopback needs no consent, while other addresses need an Allow. Addresses are trimmed and
  // lower-cased before being stored, so a repeated address appears once in OpenHosts, in the order
  // of first Allow.
  TNetworkAccess access;
  EXPECT_TRUE(access.MayListenOn("127.0.0.1"));
  EXPECT_FALSE(access.MayListenOn("0.0.0.0"));
  access.Allow("0.0.0.0");
  access.Allow(" 0.0.0.0");  // the same address, once
  access.Allow("Server.Lan");
  EXPECT_TRUE(access.MayListenOn("0.0.0.0"));
  EXPECT_TRUE(access.MayListenOn("server.lan"));
  EXPECT_FALSE(access.MayListenOn("192.168.1.20"));
  EXPECT_EQ(access.OpenHosts, (std::vector<std::string>{"0.0.0.0", "server.lan"}));
  access.Withdraw("0.0.0.0");
  EXPECT_FALSE(access.MayListenOn("0.0.0.0"));
  EXPECT_TRUE(access.MayListenOn("server.lan"));
}

// Each test gets a fresh temporary program folder; Loaded builds a config there and expects Load
// to report no problems.
class NetworkAccessConfig : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string Program = Dir / "prog/";
  TAppConfig Loaded() {
    TAppConfig config(Program);
    EXPECT_TRUE(config.Load().empty());
    return config;
  }
};

// Consents are saved as numbered IndirizzoN lines under [AccessoRete]. After a withdrawal the
// lines are rewritten, so no stale Indirizzo2 is left, and a reset RequireApiKey loads back as
// unset.
TEST_F(NetworkAccessConfig, ChoicesOutliveTheProgramAndAWithdrawnAddressLeavesNoLine) {
  {
    TAppConfig config = Loaded();
    EXPECT_EQ(config.Access.RequireApiKey, std::nullopt);
    config.Access.RequireApiKey = false;
    config.Access.Allow("0.0.0.0");
    config.Access.Allow("192.168.1.20");
    config.Save();
  }
  const std::string text = ReadFile(Program + "config.ini");
  EXPECT_NE(text.find("RequireApiKey=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[AccessoRete]\nIndirizzo1=0.0.0.0\nIndirizzo2=192.168.1.20\n"),
            std::string::npos)
      << text;
  {
    TAppConfig config = Loaded();
    EXPECT_EQ(config.Access.RequireApiKey, false);
    EXPECT_EQ(config.Access.OpenHosts, (std::vector<std::string>{"0.0.0.0", "192.168.1.20"}));
    config.Access.Withdraw("0.0.0.0");
    config.Access.RequireApiKey.reset();
    config.Save();
  }
  TAppConfig config = Loaded();
  EXPECT_EQ(config.Access.OpenHosts, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(config.Access.RequireApiKey, std::nullopt);
  EXPECT_EQ(ReadFile(Program + "config.ini").find("Indirizzo2"), std::string::npos);
}

// A RequireApiKey value that is not a boolean is reported once, naming the line, and left unset,
// while Port and the consent still load.
TEST_F(NetworkAccessConfig, ABadChoiceIsNamedAndTheRestLoads) {
  WriteFile(Program + "config.ini",
            "[Params]\nRequireApiKey=forse\nPort=9000\n[AccessoRete]\nIndirizzo1=0.0.0.0\n");
  TAppConfig config(Program);
  const std::vector<std::string> problems = config.Load();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("RequireApiKey=forse"), std::string::npos) << problems[0];
  EXPECT_EQ(config.Access.RequireApiKey, std::nullopt);
  EXPECT_EQ(config.Port, 9000);
  EXPECT_TRUE(config.Access.MayListenOn("0.0.0.0"));
}

}  // namespace
