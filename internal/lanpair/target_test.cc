/*
 * Pins the request format and the target rule from both directions: exact bytes for a known
 * target, a table of targets the encoder accepts or refuses, and raw requests the parser must
 * refuse. Errors are compared by their full text, so rewording a message in the implementation
 * breaks these tests.
 */
#include "internal/lanpair/target.h"

#include <gtest/gtest.h>

#include "internal/lanpair/target_test_util.h"

#include <vector>

namespace velora::lanpair {
namespace {


// Checks the bytes literally before parsing them back, since a round trip alone would miss a
// mistake shared by encoder and parser. Port 443 is 0x01BB, hence the last two bytes.
TEST(LanPairTarget, EncodesTheDocumentedRequest) {
  Result<std::vector<uint8_t>> request = EncodeTarget(TestTarget("tcp", "192.0.2.1", 443));
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(*request, (std::vector<uint8_t>{0x01, 0x06, 0xC0, 0x00, 0x02, 0x01, 0x01, 0xBB}));
  Result<Target> back = ParseTarget(*request);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Protocol, "tcp");
  EXPECT_EQ(netaddr::FormatIPAddr(back->Address), "192.0.2.1");
  EXPECT_EQ(back->Port, 443);
}

// Covers the edges of each accepted range, such as 3fff::1 inside 2000::/3 and 4000::1 just past
// it. The protocol cases use a valid address, because the address rule is checked first and would
// hide their error. "TCP" fails since protocol names match by exact case. Each address must parse,
// as TestTarget dereferences the parse result unchecked.
TEST(LanPairTarget, TargetRuleTable) {
  struct Case {
    const char* protocol;
    const char* address;
    uint16_t port;
    const char* error;  // "" accepted
  };
  const char* kRule = "LAN pairing target requires a unicast address and port";
  const std::vector<Case> cases = {
      {"tcp", "10.0.0.5", 80, ""},
      {"udp", "fd00::5", 53, ""},
      {"udp", "2001:db8::1", 53, ""},
      {"tcp", "127.0.0.1", 80, kRule},
      {"tcp", "169.254.1.1", 80, kRule},
      {"tcp", "0.1.2.3", 80, kRule},
      {"tcp", "224.0.0.1", 80, kRule},
      {"tcp", "240.0.0.1", 80, kRule},
      {"tcp", "255.255.255.255", 80, kRule},
      {"tcp", "fe80::1", 80, kRule},
      {"tcp", "fe80::1%eth0", 80, kRule},
      {"tcp", "fd00::1%eth0", 80, kRule},
      {"tcp", "::ffff:192.0.2.1", 80, kRule},
      {"tcp", "::1", 80, kRule},
      {"tcp", "ff02::1", 80, kRule},
      {"tcp", "3fff::1", 80, ""},
      {"tcp", "4000::1", 80, kRule},
      {"tcp", "10.0.0.5", 0, kRule},
      {"TCP", "10.0.0.5", 80, "LAN pairing target protocol must be TCP or UDP"},
      {"icmp", "10.0.0.5", 80, "LAN pairing target protocol must be TCP or UDP"},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint8_t>> request = EncodeTarget(TestTarget(c.protocol, c.address, c.port));
    EXPECT_EQ(request.ok() ? "" : request.error().message(), c.error) << c.address;
  }
}

TEST(LanPairTarget, MalformedRequestsRefused) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const char* kRule = "LAN pairing target requires a unicast address and port";
  std::vector<uint8_t> mapped{0x02, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 80};
  const std::vector<Case> cases = {
      {{0x03, 0x06, 10, 0, 0, 5, 0, 80}, "invalid LAN pairing request version"},
      {{0x00, 0x06, 10, 0, 0, 5, 0, 80}, "invalid LAN pairing request version"},
      {{0x01, 0x01, 10, 0, 0, 5, 0, 80}, "invalid LAN pairing request protocol"},
      {{0x01, 0x06, 127, 0, 0, 1, 0, 80}, kRule},
      {{0x01, 0x11, 10, 0, 0, 5, 0, 0}, kRule},
      {mapped, kRule},
      {{0x01, 0x06, 10, 0, 0, 5, 0}, "invalid LAN pairing request length"},
  };
  for (const Case& c : cases) {
    Result<Target> target = ParseTarget(c.bytes);
    ASSERT_FALSE(target.ok());
    EXPECT_EQ(target.error().message(), c.error);
  }
  // The smallest address bytes that still exercise the IPv6 length: 0xfd first, 5 last, then port
  // 53, printed with brackets below.
  Result<Target> udp6 = ParseTarget(std::vector<uint8_t>{0x02, 0x11, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 53});
  ASSERT_TRUE(udp6.ok());
  EXPECT_EQ(udp6->Protocol, "udp");
  EXPECT_EQ(FormatEndpoint(udp6->Address, udp6->Port), "[fd00::5]:53");
}

}  // namespace
}  // namespace velora::lanpair
