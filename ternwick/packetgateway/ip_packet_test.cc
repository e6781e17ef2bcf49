/*
 * Checks the IP parsers, the transport checksum and the fragment builders on packets made in
 * memory. V4 and V6 take builder output and patch it into accepted and refused cases for the
 * parser. The fragment tests feed builder output straight to parseIP, so a change on either side
 * can fail here. A parse result points into the packet's vector, which must outlive a read of its
 * bytes.
 */
#include "ternwick/packetgateway/ip_packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ternwick/netstack/checksum.h"
#include "ternwick/packetgateway/errors.h"
#include "ternwick/packetgateway/fragments.h"
#include "ternwick/packetgateway/packet_builder_test_util.h"

namespace velora::packetgateway {
namespace {

using testing::kA4;
using testing::kA6;
using testing::kB4;
using testing::kB6;

std::vector<uint8_t> V4(size_t data, uint16_t flags, uint8_t proto = 17) {
  std::vector<uint8_t> payload(data, 0xab);
  auto pkts = ipv4Fragments(kA4, kB4, proto, 7, 4087, payload);
  std::vector<uint8_t> p = pkts->front();
  p[6] = uint8_t(flags >> 8), p[7] = uint8_t(flags);
  // The checksum field has to be zero while the header is summed; otherwise the old value enters
  // the new sum and the checksum, not the rule under test, decides the case.
  p[10] = p[11] = 0;
  uint16_t sum = netstack::ChecksumFinish(netstack::ChecksumAdd(0, {p.data(), 20}));
  p[10] = uint8_t(sum >> 8), p[11] = uint8_t(sum);
  return p;
}

TEST(ParseIPv4Test, StrictRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool ok;
  };
  auto short_total = V4(16, 0);
  short_total.push_back(0);  // one trailing byte beyond the total length
  auto bad_sum = V4(16, 0);
  bad_sum[10] ^= 1;
  // Offsets count 8-byte units: 0x1fff is 8191 * 8 = 65528, and 16 more bytes end past 65535. A
  // fragment with more to follow must carry a multiple of 8 bytes, so 12 fails and 16 passes.
  const Case cases[] = {
      {"plain", V4(16, 0), true},
      {"df", V4(16, 0x4000), true},
      {"trailing byte", short_total, false},
      {"bad checksum", bad_sum, false},
      {"reserved flag", V4(16, 0x8000), false},
      {"df with mf", V4(16, 0x6000), false},
      {"mf with 12 bytes", V4(12, 0x2000), false},
      {"mf with 16 bytes", V4(16, 0x2000), true},
      {"too far", V4(16, 0x1fff), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIP(c.packet).ok(), c.ok) << c.name;
  // More-fragments bit plus offset 1, hence 8 bytes. The packet is a temporary, so the checks
  // below read the payload's size and not its bytes.
  auto p = parseIP(V4(16, 0x2001));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->offset, 8);
  EXPECT_TRUE(p->more);
  EXPECT_EQ(p->src, kA4);
  EXPECT_EQ(p->payload.size(), 16u);
}

// An IPv6 packet with the given extension headers (each already 8-byte aligned and
// chained by the caller) before a UDP payload.
std::vector<uint8_t> V6(uint8_t first, std::vector<uint8_t> ext, size_t data) {
  auto p = ipv6Header(kA6, kB6, first, uint16_t(ext.size() + data));
  if (!ext.empty()) std::memcpy(&p[40], ext.data(), ext.size());
  return p;
}

TEST(ParseIPv6Test, ExtensionHeaders) {
  // Next header 17 (UDP), length 0 for 8 bytes in total, then a PadN option with 4 data bytes.
  const std::vector<uint8_t> padn_dst = {17, 0, 1, 4, 0, 0, 0, 0};
  // The top two bits of option type 0xC2 are 11, which tells a node that does not recognise it to
  // discard the packet.
  const std::vector<uint8_t> bad_opt_dst = {17, 0, 0xC2, 4, 0, 0, 0, 0};
  // Next header 0 is hop-by-hop options, which may only follow the fixed header directly.
  std::vector<uint8_t> dst_then_hop = {0, 0, 1, 4, 0, 0, 0, 0, 17, 0, 1, 4, 0, 0, 0, 0};
  EXPECT_TRUE(parseIP(V6(60, padn_dst, 8)).ok());
  EXPECT_FALSE(parseIP(V6(60, bad_opt_dst, 8)).ok());
  EXPECT_FALSE(parseIP(V6(60, dst_then_hop, 8)).ok());
  auto ok = parseIP(V6(60, padn_dst, 8));
  EXPECT_EQ(ok->protocol, 17);
  EXPECT_EQ(ok->header.size(), 48u);

  // The length field still says 100, but only 20 bytes remain after the 40-byte header.
  auto quoted = V6(17, {}, 100);
  quoted.resize(60);
  EXPECT_FALSE(parseIPv6(quoted, false).ok());
  EXPECT_TRUE(parseIPv6(quoted, true).ok());
}

TEST(ChecksumTest, FilledChecksumVerifiesToZero) {
  auto pkt = ipv6Header(kA6, kB6, 17, 8 + 5);
  pkt[44] = 0, pkt[45] = 13;
  std::memcpy(&pkt[48], "hello", 5);
  auto p = parseIP(pkt);
  ASSERT_TRUE(p.ok());
  // Summed before bytes 46 and 47, the UDP checksum, are filled in; the second sum covers them and
  // must cancel to 0.
  uint16_t sum = transportChecksum(*p);
  pkt[46] = uint8_t(sum >> 8), pkt[47] = uint8_t(sum);
  EXPECT_EQ(transportChecksum(*parseIP(pkt)), 0);
}

TEST(FragmentBuilderTest, IPv4AndIPv6Sizes) {
  std::vector<uint8_t> payload(1472, 1);
  auto f = ipv4Fragments(kA4, kB4, 17, 1, 576, payload);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->size(), 3u);
  // 576 - 20 leaves 556, rounded down to 552. The second word is the more-fragments bit plus 552 /
  // 8 = 0x45, the third 1104 / 8 = 0x8A.
  const uint16_t words[] = {0x2000, 0x2045, 0x008A};
  const size_t sizes[] = {552, 552, 368};
  for (size_t i = 0; i < 3; ++i) {
    auto p = parseIP((*f)[i]);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->flags, words[i]);
    EXPECT_EQ(p->payload.size(), sizes[i]);
  }
  EXPECT_FALSE(ipv4Fragments(kA4, kB4, 17, 1, 575, payload).ok());

  auto one = ipv6Datagram(kA6, kB6, 17, 9, 1280, std::vector<uint8_t>(1240));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].size(), 1280u);
  // One byte too many for a single packet: a fragment holds 1280 - 40 - 8 = 1232 bytes, which
  // leaves 9.
  auto two_or = ipv6Datagram(kA6, kB6, 17, 9, 1280, std::vector<uint8_t>(1241));
  ASSERT_TRUE(two_or.ok());
  const auto& two = *two_or;
  ASSERT_EQ(two.size(), 2u);
  auto a = parseIP(two[0]), b = parseIP(two[1]);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->payload.size(), 1232u);
  EXPECT_TRUE(a->more);
  EXPECT_EQ(b->offset, 1232);
  EXPECT_EQ(b->payload.size(), 9u);
  EXPECT_EQ(b->fragmentID, 9u);
}

// An MTU that leaves no 8-byte unit per fragment is refused instead of looping forever;
// 56 is the smallest that fragments.
TEST(FragmentsTest, IPv6DatagramRefusesMTUWithoutRoomForAFragment) {
  const std::vector<uint8_t> payload(100, 3);
  // The two headers take 48 bytes, so 55 leaves 7, and 0 and 40 would go negative.
  for (uint32_t mtu : {0u, 40u, 48u, 52u, 55u}) {
    SCOPED_TRACE(mtu);
    EXPECT_TRUE(ipv6Datagram(kA6, kB6, 17, 1, mtu, payload).error().Is(kErrPacketRejected));
  }
  auto smallest = ipv6Datagram(kA6, kB6, 17, 1, 56, payload);
  ASSERT_TRUE(smallest.ok());
  EXPECT_EQ(smallest->size(), 13u);  // 8 bytes each, the last one 4
  EXPECT_TRUE(ipv6Datagram(kA6, kB6, 17, 1, 1280, std::vector<uint8_t>(65536)).error().Is(kErrPacketRejected));
}

}  // namespace
}  // namespace velora::packetgateway
