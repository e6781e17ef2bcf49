/*
 * Runs the option parser over a table of accepted and refused lists, matching the exact error
 * texts, and the lookup over hand-made lists. Accepted lists are joined again and must equal their
 * input, which shows that options of unknown type survive the parse.
 */
#include "desktop/tunnel/ppp/ipcp_options.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(IPCPOptionsTest, ParseAcceptsAndRefuses) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{3, 6, 10, 0, 0, 1, 0x81, 6, 8, 8, 8, 8, 2, 6, 0, 0x2d, 0x0f, 0x01}, ""},
      {{3}, "truncated IPCP option header"},
      {{3, 6, 10, 0}, "invalid IPCP option length 6 for 4 remaining bytes"},
      {{2, 1}, "invalid IPCP option length 1 for 2 remaining bytes"},
      {{3, 4, 10, 0}, "invalid IPCP IPv4 option length 4"},
      {{0x83, 6, 0, 0, 0, 0, 0x83, 6, 0, 0, 0, 0}, "duplicate IPCP IPv4 option 131"},
  };
  for (const Case& c : cases) {
    auto got = ParseIPCPOptions(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(JoinIPCPOptions(*got), c.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(IPCPOptionsTest, FindIPv4Option) {
  // Option 3 starts at offset 10, after options of 4 and 6 bytes, so the lookup has to step by
  // each length.
  const std::vector<uint8_t> bytes{2, 4, 0, 0x2d, 0x81, 6, 8, 8, 4, 4, 3, 6, 10, 0, 0, 5};
  auto addr = FindIPCPIPv4Option(bytes, kIPCPOptIPAddress);
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(**addr, (IPv4Bytes{10, 0, 0, 5}));
  auto none = FindIPCPIPv4Option(bytes, kIPCPOptSecondaryDNS);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // The header is well formed here, so the error comes from the lookup's own IPv4 length check.
  const std::vector<uint8_t> bad{3, 4, 1, 2};
  EXPECT_EQ(FindIPCPIPv4Option(bad, kIPCPOptIPAddress).error().message(), "IPCP IPv4 option has length 4, want 6");
}

}  // namespace
}  // namespace velora
