// This machine's IPv4 addresses as other machines would reach it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/uNetAddresses.h"

namespace {

bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

TEST(NetAddresses, IPv4AddressesEachOnceAndLoopbackOnlyWhenNothingElse) {
  const std::vector<std::string> addresses = LocalIpv4Addresses();
  // Every Linux machine has at least its loopback interface up.
  ASSERT_FALSE(addresses.empty());
  std::set<std::string> seen;
  int loopback = 0;
  for (const std::string& address : addresses) {
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_TRUE(seen.insert(address).second) << address << " twice";
    loopback += IsLoopback(address);
  }
  // Either the machine's other addresses only, or (a machine with loopback alone) loopback.
  EXPECT_TRUE(loopback == 0 || loopback == static_cast<int>(addresses.size()));
}

}  // namespace
