/*
 * Runs tables of hand-built IPv4 and IPv6 packets through the service-packet parser, the IPv6
 * extension-header policy and the mode-aware address check. A case holds a name, its input and the
 * expected verdict, and the loops print the name so that a failure points at its row. The address
 * test compiles a fresh scope for the mode of each case, so no state passes from one case to the
 * next. Many rows change a single property of a packet that passes elsewhere in the same table,
 * which ties the refusal to that property.
 */
#include "desktop/network/gateway/gateway_packet_checks.h"

#include <gtest/gtest.h>

#include "desktop/network/gateway/gateway_test_packets.h"

namespace velora {
namespace {

using namespace gatewaytest;


gatewayPacketScope Scope(const std::string& mode, bool with_v6 = true) {
  gatewaySpec spec;
  spec.config.Enabled = true;
  spec.config.Mode = mode;
  spec.config.AllowedSources = {"10.8.0.0/24", "fd10::/64"};
  spec.config.PublishedCIDRs = {"192.168.50.0/24", "fd00:50::/64"};
  spec.vpn_ip = "10.8.0.2";
  if (with_v6) spec.vpn_ipv6 = "fd10::2";
  return compileGatewayPacketScope(spec);
}

TEST(GatewayServicePacketTest, ParserRules) {
  struct Case {
    const char* name;
    Bytes packet;
    bool ok;
  };
  Bytes trailing = V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpSyn));
  // The IPv4 total length is already written, so the buffer is now one byte longer than the header
  // claims.
  trailing.push_back(0);
  Bytes udp_bad_length = V4("10.8.0.5", "192.168.50.10", 17, Udp(40000, 53));
  // Behind the 20-byte IPv4 header the UDP length sits at bytes 24 and 25; raising the low byte
  // makes it disagree with the IP payload while the buffer keeps its size.
  udp_bad_length[25] += 1;
  // The last two arguments of V4 are the option bytes and the flags-and-offset field: 0x4000 is
  // don't-fragment, 0x2000 more-fragments and 0x0001 an offset of one 8-byte unit. Only the first
  // of these is accepted. The "short" row is one byte below the minimum IPv4 header.
  const std::vector<Case> cases = {
      {"tcp syn", V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpSyn)), true},
      {"don't fragment only", V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpSyn), 0, 0x4000), true},
      {"options", V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpSyn), 4), false},
      {"more fragments", V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpSyn), 0, 0x2000), false},
      {"fragment offset", V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpSyn), 0, 0x0001), false},
      {"syn and fin", V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpSyn | kTcpFin)), false},
      {"syn and rst", V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpSyn | kTcpRst)), false},
      {"trailing bytes", trailing, false},
      {"udp", V4("10.8.0.5", "192.168.50.10", 17, Udp(40000, 53)), true},
      {"udp length mismatch", udp_bad_length, false},
      {"port zero", V4("10.8.0.5", "192.168.50.10", 17, Udp(0, 53)), false},
      {"loopback source", V4("127.0.0.1", "192.168.50.10", 17, Udp(1, 53)), false},
      {"icmp", V4("10.8.0.5", "192.168.50.10", 1, Bytes(8, 0)), false},
      {"v6 udp", V6("fd10::5", "fd00:50::10", 17, Udp(40000, 53)), true},
      {"v6 with extension header", V6("fd10::5", "fd00:50::10", 0, OptionsHeader(17, {}, Udp(40000, 53))), false},
      {"short", Bytes(19, 0x45), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseGatewayServicePacket(c.packet).has_value(), c.ok) << c.name;
  // Sequence 77 and ten payload bytes check that the parser decodes the sequence number and counts
  // only what lies behind the TCP header.
  auto p = parseGatewayServicePacket(V4("10.8.0.5", "192.168.50.10", 6, Tcp(40000, 80, kTcpAck, 77, 10)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tcp_sequence, 77u);
  EXPECT_EQ(p->tcp_payload, 10u);
  EXPECT_EQ(p->source_port, 40000);
}

TEST(GatewayIPv6TransportTest, ExtensionHeaderPolicy) {
  // Option type 5 with length 2 and value 0 is Router Alert, and the pair 1, 0 is an empty PadN.
  // These six bytes and the two leading bytes of the header fill exactly one 8-byte unit.
  const Bytes router_alert = {5, 2, 0, 0, 1, 0};
  const Bytes tcp = Tcp(40000, 80, kTcpSyn);
  struct Case {
    const char* name;
    uint8_t next;
    Bytes chain;
    bool routed;
    bool want;
  };
  // Next-header 0 is Hop-by-Hop, 60 Destination Options, 44 Fragment and 58 ICMPv6. In the
  // fragment field bit 0 means more fragments, bits 1 and 2 are reserved and the rest is the byte
  // offset in multiples of eight. So 0x0008 is a last fragment at byte 8, 0x0001 a first one,
  // 0x0006 sets only reserved bits, and 0x0009 promises more behind nine bytes, which is no
  // multiple of eight. Sixteen bytes are too few for a 20-byte TCP header.
  const std::vector<Case> cases = {
      {"hop-by-hop router alert then tcp", 0, OptionsHeader(6, router_alert, tcp), true, true},
      {"router alert in destination options", 60, OptionsHeader(6, router_alert, tcp), true, false},
      {"hop-by-hop after destination options", 60, OptionsHeader(0, {}, OptionsHeader(6, {}, tcp)), true, false},
      {"two destination options", 60, OptionsHeader(60, {}, OptionsHeader(6, {}, tcp)), true, false},
      {"destination options then tcp", 60, OptionsHeader(6, {}, tcp), true, true},
      {"unknown option", 0, OptionsHeader(6, {7, 0}, tcp), true, false},
      {"option past header", 0, OptionsHeader(6, {1, 9}, tcp), true, false},
      {"non-first fragment of udp", 44, FragmentHeader(17, 0x0008, Bytes(8, 0)), true, true},
      {"non-first fragment of gre", 44, FragmentHeader(47, 0x0008, Bytes(8, 0)), true, false},
      {"first fragment with short tcp", 44, FragmentHeader(6, 0x0001, Bytes(16, 0)), true, false},
      {"first fragment with tcp", 44, FragmentHeader(6, 0x0001, Tcp(1, 2, kTcpSyn, 1, 4)), true, true},
      {"fragment reserved bits", 44, FragmentHeader(17, 0x0006, Bytes(8, 0)), true, false},
      {"fragment with nothing behind", 44, FragmentHeader(17, 0x0008, {}), true, false},
      {"more fragments, ragged", 44, FragmentHeader(17, 0x0009, Bytes(9, 0)), true, false},
      {"fragment outside routed", 44, FragmentHeader(17, 0x0008, Bytes(8, 0)), false, false},
      {"hop-by-hop outside routed", 0, OptionsHeader(6, router_alert, tcp), false, false},
      {"neighbour solicitation", 58, Icmp6(135), true, false},
      {"router advertisement", 58, Icmp6(134), false, false},
      {"echo request", 58, Icmp6(128), true, true},
      {"short icmpv6", 58, Bytes{128, 0}, true, false},
      {"udp", 17, Udp(1, 2), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gatewayIPv6TransportAllowed(V6("fd10::5", "fd00:50::10", c.next, c.chain), c.routed), c.want) << c.name;
  }
}

TEST(GatewayPacketAllowedTest, ModesAndAddresses) {
  const Bytes to_lan = V4("10.8.0.5", "192.168.50.10", 17, Udp(40000, 53));
  const Bytes foreign_source = V4("10.9.0.5", "192.168.50.10", 17, Udp(40000, 53));
  const Bytes to_vpn_ip = V4("10.8.0.5", "10.8.0.2", 17, Udp(40000, 53));
  Bytes with_trailing = to_lan;
  with_trailing.push_back(0);
  Bytes with_options = V4("10.8.0.5", "192.168.50.10", 17, Udp(40000, 53), 4);
  const Bytes v6_to_vpn = V6("fd10::5", "fd10::2", 17, Udp(1, 2));
  const Bytes v6_to_vpn_ext = V6("fd10::5", "fd10::2", 60, OptionsHeader(17, {}, Udp(1, 2)));
  const Bytes v6_to_lan = V6("fd10::5", "fd00:50::10", 17, Udp(1, 2));
  struct Case {
    const char* name;
    const char* mode;
    bool ready;
    Bytes packet;
    bool want;
  };
  // Readiness matters only on the way to the LAN: before it, nat refuses to_lan but still takes
  // to_vpn_ip. The same v6_to_lan packet fails in nat and passes in routed, and IPv4 options do
  // the opposite.
  const std::vector<Case> cases = {
      {"nat, ready, allowed", "nat", true, to_lan, true},
      {"nat, not ready", "nat", false, to_lan, false},
      {"nat, foreign source", "nat", true, foreign_source, false},
      {"nat, vpn ip before ready", "nat", false, to_vpn_ip, true},
      {"nat_services, vpn ip", "nat_services", true, to_vpn_ip, false},
      {"trailing bytes", "nat", true, with_trailing, false},
      {"nat takes options", "nat", true, with_options, true},
      {"routed refuses options", "routed", true, with_options, false},
      {"nat, v6 to vpn", "nat", false, v6_to_vpn, true},
      {"nat, v6 to vpn with extension header", "nat", true, v6_to_vpn_ext, false},
      {"nat, v6 to lan", "nat", true, v6_to_lan, false},
      {"routed, v6 to lan", "routed", true, v6_to_lan, true},
      {"routed, v6 with destination options", "routed", true,
       V6("fd10::5", "fd00:50::10", 60, OptionsHeader(17, {}, Udp(1, 2))), true},
      {"paired refuses all", "paired_services", true, to_lan, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gatewayPacketAllowed(c.ready, c.packet, Scope(c.mode)), c.want) << c.name;
  }
  // The table accepts this very packet in routed mode; without an IPv6 tunnel address it is
  // refused although its source and destination still match the configured prefixes.
  EXPECT_FALSE(gatewayPacketAllowed(true, v6_to_lan, Scope("routed", false)));
}

}  // namespace
}  // namespace velora
