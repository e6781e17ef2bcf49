/*
 * Checks the session addresses, the byte layout of router advertisements and the acceptance of
 * router solicitations. Expected addresses are parsed from text, so they do not depend on the
 * constants under test. Solicitations start from a helper that builds a valid packet, and each
 * refused case departs from it in one respect. The checksum function is used both to build packets
 * and to confirm that finished ones sum to zero.
 */
#include "ternwick/internal/ppp/router_advertisement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velora::ternwick::ppp {
namespace {

// The parsed value is used unchecked, so the text must be a valid address.
IPv6Bytes Addr(const char* text) { return IPAddress::Parse(text)->bytes; }

TEST(RouterAdvertisementTest, AddressesAndIdentifiers) {
  auto [client, exit] = ExitIPv6Addresses({192, 168, 7, 9});
  // 192.168 becomes c0a8 and 7.9 becomes 0709, written 709.
  EXPECT_EQ(client, Addr("fdab:739c:8061::1:c0a8:709"));
  EXPECT_EQ(exit, Addr("fdab:739c:8061::1"));
  EXPECT_EQ(ExitIPv6Addresses({10, 0, 0, 2}).first, Addr("fdab:739c:8061::1:a00:2"));
  EXPECT_EQ(ClientInterfaceID({192, 168, 7, 9}), (InterfaceID{0, 0, 0, 1, 0xc0, 0xa8, 7, 9}));
  EXPECT_EQ(ExitInterfaceID(), (InterfaceID{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(RouterAdvertisementTest, Layout) {
  std::vector<uint8_t> plain = BuildRouterAdvertisement({IPAddress::V4(192, 0, 2, 53), IPAddress::V4(192, 0, 2, 54)});
  // 40 bytes of IPv6 header, 16 of fixed advertisement fields and 32 of prefix option; the two
  // IPv4 servers add nothing.
  ASSERT_EQ(plain.size(), 88u);
  EXPECT_EQ(plain[5], 48);
  EXPECT_EQ(plain[6], 58);
  EXPECT_EQ(plain[7], 255);
  EXPECT_TRUE(std::equal(plain.begin() + 8, plain.begin() + 24, Addr("fe80::1").begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 24, plain.begin() + 40, Addr("ff02::1").begin()));
  EXPECT_EQ(plain[40], 134);
  EXPECT_EQ(plain[44], 64);
  // The ICMPv6 message starts at byte 40, so this is the 16-bit field at its offset 6.
  EXPECT_EQ(plain[46] << 8 | plain[47], 1800);
  EXPECT_EQ(plain[56], 3);
  EXPECT_EQ(plain[57], 4);
  EXPECT_EQ(plain[58], 64);
  EXPECT_EQ(plain[59], 0x40);
  EXPECT_EQ(plain[60] << 24 | plain[61] << 16 | plain[62] << 8 | plain[63], 86400);
  EXPECT_EQ(plain[64] << 24 | plain[65] << 16 | plain[66] << 8 | plain[67], 14400);
  EXPECT_TRUE(std::equal(plain.begin() + 72, plain.begin() + 88, Addr("fdab:739c:8061::").begin()));
  std::span<const uint8_t> icmp = std::span(plain).subspan(40);
  EXPECT_EQ(ICMPv6Checksum(Addr("fe80::1"), Addr("ff02::1"), icmp), 0);  // a correct checksum sums to zero

  std::vector<uint8_t> with_dns =
      BuildRouterAdvertisement({IPAddress::V4(192, 0, 2, 53), *IPAddress::Parse("2001:db8::53")});
  // One IPv6 server adds an 8-byte option head and 16 address bytes to the 88.
  ASSERT_EQ(with_dns.size(), 112u);
  EXPECT_EQ(with_dns[5], 72);
  EXPECT_EQ(with_dns[88], 25);
  EXPECT_EQ(with_dns[89], 3);
  EXPECT_EQ(with_dns[92] << 24 | with_dns[93] << 16 | with_dns[94] << 8 | with_dns[95], 1800);
  EXPECT_TRUE(std::equal(with_dns.begin() + 96, with_dns.end(), Addr("2001:db8::53").begin()));
  EXPECT_EQ(ICMPv6Checksum(Addr("fe80::1"), Addr("ff02::1"), std::span(with_dns).subspan(40)), 0);
  // Both servers share one option: 88 + 8 + 2 * 16 = 128.
  EXPECT_EQ(BuildRouterAdvertisement({*IPAddress::Parse("2001:db8::1"), *IPAddress::Parse("2001:db8::2")}).size(), 128u);
}

// A router solicitation from `source`, with the checksum fixed up.
std::vector<uint8_t> Solicitation(const char* source = "fe80::2", const char* destination = "ff02::2") {
  std::vector<uint8_t> p = {0x60, 0, 0, 0, 0, 8, 58, 255};
  IPv6Bytes src = Addr(source), dst = Addr(destination);
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  std::vector<uint8_t> icmp = {133, 0, 0, 0, 0, 0, 0, 0};
  // Computed while the checksum bytes are still zero and over the addresses given, so a packet
  // with an unwelcome address still has a correct checksum and is refused for the address alone.
  uint16_t sum = ICMPv6Checksum(src, dst, icmp);
  icmp[2] = static_cast<uint8_t>(sum >> 8);
  icmp[3] = static_cast<uint8_t>(sum);
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

TEST(RouterAdvertisementTest, SolicitationChecks) {
  EXPECT_TRUE(IsValidRouterSolicitation(Solicitation()));
  EXPECT_TRUE(IsValidRouterSolicitation(Solicitation("::")));
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
  };
  std::vector<Case> cases = {
      {"global source", Solicitation("2001:db8::2")},
      {"all-nodes destination", Solicitation("fe80::2", "ff02::1")},
  };
  // Edits a fresh valid packet without recomputing the checksum.
  auto changed = [](std::function<void(std::vector<uint8_t>&)> f) {
    std::vector<uint8_t> p = Solicitation();
    f(p);
    return p;
  };
  // The hop limit is not covered by the ICMPv6 checksum, which therefore stays correct; the same
  // holds for the version below.
  cases.push_back({"hop limit 64", changed([](auto& p) { p[7] = 64; })});
  // Flips the lowest bit of the checksum's second byte.
  cases.push_back({"wrong checksum", changed([](auto& p) { p[43] ^= 1; })});
  cases.push_back({"type 134", changed([](auto& p) { p[40] = 134; })});
  cases.push_back({"code 1", changed([](auto& p) { p[41] = 1; })});
  cases.push_back({"version 4", changed([](auto& p) { p[0] = 0x40; })});
  // The payload length is raised to 16 to match the 8 added bytes, so the packet is consistent in
  // its lengths but has 56 bytes instead of 48.
  cases.push_back({"with link-layer option", changed([](auto& p) {
                     p.insert(p.end(), {1, 1, 0, 0, 0, 0, 0, 1});
                     p[5] = 16;
                   })});
  for (const Case& c : cases) EXPECT_FALSE(IsValidRouterSolicitation(c.packet)) << c.name;
}

}  // namespace
}  // namespace velora::ternwick::ppp
