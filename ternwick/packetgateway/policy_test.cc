/*
 * Checks PublicPolicy against a table of targets and against the edges of local prefixes, and
 * checks the prefix parsing and matching that the policy relies on. Each table row names one of
 * four policies built beforehand, so one address can be tried with and without a DNS entry.
 * Nothing here opens a connection.
 */
#include "ternwick/packetgateway/policy.h"

#include <gtest/gtest.h>

#include "ternwick/packetgateway/packet_builder_test_util.h"

namespace velora::packetgateway {
namespace {

using testing::A;
using testing::T;

TEST(PublicPolicyTest, Table) {
  PublicPolicy plain;
  PublicPolicy dns({A("192.168.1.1")}, {}, {});
  // The machine's own address is also listed as a DNS server, to show that the exception gives way
  // to it even on port 53.
  PublicPolicy local({A("81.2.3.4")}, {A("81.2.3.4")}, {});
  PublicPolicy prefixed({A("81.2.3.0"), A("81.2.3.53")}, {}, {Prefix::Parse("81.2.3.0/24")});
  struct Case {
    const PublicPolicy* policy;
    const char* network;
    Target target;
    bool allowed;
  };
  const Case cases[] = {
      {&plain, "tcp4", T("1.2.3.4", 443), true},
      {&plain, "tcp6", T("1.2.3.4", 443), false},
      {&plain, "tcp", T("1.2.3.4", 443), false},
      {&plain, "tcp4", T("1.2.3.4", 0), false},
      {&plain, "udp4", T("1.2.3.4", 80), true},
      {&plain, "tcp4", T("10.1.2.3", 80), false},
      {&plain, "udp4", T("100.64.0.1", 53), false},
      {&plain, "tcp4", T("172.31.255.255", 443), false},
      {&plain, "tcp4", T("192.168.1.1", 53), false},
      {&plain, "tcp4", T("198.19.0.1", 80), false},
      {&plain, "tcp4", T("240.0.0.1", 80), false},
      {&plain, "tcp4", T("127.0.0.1", 80), false},
      {&plain, "tcp4", T("169.254.1.1", 80), false},
      {&plain, "tcp4", T("255.255.255.255", 80), false},
      {&plain, "tcp6", T("2001:db8::1", 443), false},
      {&plain, "tcp6", T("2002::1", 443), false},
      {&plain, "tcp6", T("2001::1", 443), false},
      {&plain, "tcp6", T("3fff::1", 443), false},
      {&plain, "tcp6", T("fd00::1", 443), false},
      {&plain, "tcp6", T("2a00:1::1", 443), true},
      {&plain, "tcp6", T("::ffff:1.2.3.4", 443), false},
      {&dns, "udp4", T("192.168.1.1", 53), true},
      {&dns, "tcp4", T("192.168.1.1", 53), true},
      {&dns, "tcp4", T("192.168.1.1", 80), false},
      {&local, "udp4", T("81.2.3.4", 53), false},
      {&local, "tcp4", T("81.2.3.4", 443), false},
      {&prefixed, "udp4", T("81.2.3.0", 53), false},
      // The DNS exception does not reach into the exit machine's own networks.
      {&prefixed, "udp4", T("81.2.3.53", 53), false},
      {&prefixed, "tcp4", T("81.2.3.53", 443), false},
      {&prefixed, "tcp4", T("81.2.4.53", 443), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.policy->Allow(c.network, c.target), c.allowed) << c.network << " " << c.target.ToString();
  }
}

TEST(PublicPolicyTest, EdgesOfLocalPrefixesAreRefusedEvenAsDNS) {
  PublicPolicy p({A("81.2.3.3")}, {}, {Prefix::Parse("81.2.3.0/30"), Prefix::Parse("81.2.4.7/32")});
  EXPECT_FALSE(p.Allow("tcp4", T("81.2.3.3", 53)));
  EXPECT_FALSE(p.Allow("tcp4", T("81.2.3.0", 80)));
  EXPECT_FALSE(p.Allow("tcp4", T("81.2.4.7", 80)));  // inside the /32
  EXPECT_TRUE(p.Allow("tcp4", T("81.2.3.4", 80)));
}

TEST(PrefixTest, ParseAndContains) {
  EXPECT_TRUE(Prefix::Parse("10.0.0.0/8").Contains(A("10.255.0.1")));
  // A /10 fixes the top two bits of the second byte: 01 for 64, 10 for 128.
  EXPECT_FALSE(Prefix::Parse("100.64.0.0/10").Contains(A("100.128.0.1")));
  EXPECT_TRUE(Prefix::Parse("2000::/3").Contains(A("3fff::1")));
  EXPECT_FALSE(Prefix::Parse("2000::/3").Contains(A("1.2.3.4")));
  // A text that does not parse yields an address of length 0: here a length above 32, no length,
  // and one that is no number.
  EXPECT_EQ(Prefix::Parse("1.2.3.4/33").addr.len, 0);
  EXPECT_EQ(Prefix::Parse("1.2.3.4").addr.len, 0);
  EXPECT_EQ(Prefix::Parse("1.2.3.4/x").addr.len, 0);
}

}  // namespace
}  // namespace velora::packetgateway
