#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/uPortCheck.h"
#include "support/TestSupport.h"

namespace {

TEST(PortCheck, ATakenPortIsReportedForItsAddressAndForTheWildcard) {
  TListeningSocket listener;
  ASSERT_TRUE(listener.Ok());
  EXPECT_EQ(CheckPort("127.0.0.1", listener.Port()).Status, TPortStatus::Taken);
  // llama-server on 0.0.0.0 would collide with the loopback listener just the same.
  EXPECT_EQ(CheckPort("0.0.0.0", listener.Port()).Status, TPortStatus::Taken);
}

TEST(PortCheck, APortLetGoIsFreeAgain) {
  int32_t port;
  {
    TListeningSocket listener;
    ASSERT_TRUE(listener.Ok());
    port = listener.Port();
    ASSERT_EQ(CheckPort("127.0.0.1", port).Status, TPortStatus::Taken);
  }
  // The check itself leaves nothing bound: asking twice gives Free twice.
  EXPECT_EQ(CheckPort("127.0.0.1", port).Status, TPortStatus::Free);
  EXPECT_EQ(CheckPort("127.0.0.1", port).Status, TPortStatus::Free);
}

TEST(PortCheck, ATakenIpv6LoopbackPort) {
  TListeningSocket listener(true);
  if (!listener.Ok()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(CheckPort("::1", listener.Port()).Status, TPortStatus::Taken);
}

TEST(PortCheck, HostProblemsAndInvalidPorts) {
  const struct {
    const char* Host;
    int32_t Port;
    TPortStatus Status;
    int ErrorCode;
  } cases[] = {
      {"nohost.invalid", 8080, TPortStatus::HostNotFound, 0},
      {"", 8080, TPortStatus::HostNotFound, 0},
      // TEST-NET-1: an address no machine of ours has.
      {"192.0.2.1", 8080, TPortStatus::HostNotLocal, 0},
      {"127.0.0.1", 0, TPortStatus::Failed, EINVAL},
      {"127.0.0.1", 65536, TPortStatus::Failed, EINVAL},
      {"127.0.0.1", -1, TPortStatus::Failed, EINVAL},
      // A Unix socket path is the server's own business.
      {"/tmp/llama.sock", 8080, TPortStatus::Free, 0},
  };
  for (const auto& c : cases) {
    const TPortCheck check = CheckPort(c.Host, c.Port);
    EXPECT_EQ(check.Status, c.Status) << c.Host << ":" << c.Port;
    EXPECT_EQ(check.ErrorCode, c.ErrorCode) << c.Host << ":" << c.Port;
  }
}

TEST(PortCheck, PrivilegedPortNeedsPermission) {
  // Asked as an ordinary user: root may bind any port.
  const std::string status = RunAsOrdinaryUser([] {
    switch (CheckPort("127.0.0.1", 1).Status) {
      case TPortStatus::Free: return std::string("free");
      case TPortStatus::NoPermission: return std::string("no permission");
      default: return std::string("other");
    }
  });
  // Where unprivileged ports start low (a sysctl), the bind simply succeeds.
  if (status == "free") GTEST_SKIP() << "port 1 is not privileged here";
  EXPECT_EQ(status, "no permission");
}

TEST(PortCheck, NextFreePortSkipsTheTakenOne) {
  TListeningSocket listener;
  ASSERT_TRUE(listener.Ok());
  const auto next = NextFreePort("127.0.0.1", listener.Port());
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, listener.Port());
  EXPECT_EQ(CheckPort("127.0.0.1", *next).Status, TPortStatus::Free);
  // Only the taken port in the range: nothing to offer.
  EXPECT_FALSE(NextFreePort("127.0.0.1", listener.Port(), 1).has_value());
  // A host that is the problem is not hidden behind a port number.
  EXPECT_FALSE(NextFreePort("192.0.2.1", 8080).has_value());
  EXPECT_FALSE(NextFreePort("nohost.invalid", 8080).has_value());
}

TEST(PortCheck, NextFreePortNeverGoesPastTheLastPort) {
  const auto next = NextFreePort("127.0.0.1", 65535, 100);
  EXPECT_TRUE(!next || *next == 65535);
}

}  // namespace
