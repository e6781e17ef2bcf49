#include "internal/netaddr/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace velora::netaddr {
namespace {

// What the parser accepts, formatted again, is accepted again as the same address, also
// where the formatted text is longer than the one read ("::1:2" is written in its
// IPv4-compatible form "::0.1.0.2"). Literals and zones have bounds of their own.
TEST(IPAddress, WhatIsAcceptedParsesAgainOnceFormatted) {
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"192.0.2.1", true},
      {"::1", true},
      {"fe80::1%eth0", true},
      {"::1:2", true},
      {"::1:2%" + std::string(64, 'z'), true},
      {"::1:2%" + std::string(93, 'z'), false},  // a zone longer than any interface's name
      {"::ffff:192.0.2.1", true},
      {"::1%", false},
      {std::string(65, '1'), false},
      {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0001", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseIPAddr(c.text);
    if (parsed) {
      auto again = ParseIPAddr(FormatIPAddr(*parsed));
      ASSERT_TRUE(again) << FormatIPAddr(*parsed);
      EXPECT_EQ(again->bytes, parsed->bytes);
      EXPECT_EQ(again->zone, parsed->zone);
    }
    EXPECT_EQ(bool(parsed), c.accepted);
  }
}

}  // namespace
}  // namespace velora::netaddr
