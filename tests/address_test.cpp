#include "address.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vessaro::address {
namespace {

TEST(HostField, TakesHostNamesAndIpAddressesAsTheyAreWritten) {
  for (const std::string& host :
       {std::string("127.0.0.1"), std::string("localhost"), std::string("my-mac.local"),
        std::string("BlueBubbles_Host"), std::string("192.168.1.20"), std::string("[::1]"),
        std::string("[fe80::1]"), std::string("[2001:db8::7]"),
        // 253 characters, each label at the most of 63.
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
            std::string(61, 'd')}) {
    EXPECT_EQ(host_fault(host), std::nullopt) << host;
  }
}

TEST(HostField, CallsOnlyThisComputersNamesLoopback) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"localhost.", false},
      {"localhost.example", false},
      {"127.0.0.1.example", false},
      {"127.1", false},
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      {"128.0.0.1", false},
      {"::1", false},
      {"[::ffff:127.0.0.1]", false},
      {"[::2]", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
  }
}

}  // namespace
}  // namespace vessaro::address
