/*
 * Pins the firewall rules the gateway generates for Linux and macOS, so that a changed flag, order
 * or tag fails a test. The Linux tests hand one state to linuxGatewayRules for the contents of the
 * chains and to linuxGatewayJumps for the rules that lead into them, then compare joined
 * arguments. The macOS golden tests start from the same Linux state, switch its platform and
 * interface names, and compare the complete text. Nothing here runs a firewall command; the
 * comparison is between strings.
 */
#include "desktop/network/gateway/gateway_unix_rules.h"

#include <gtest/gtest.h>

#include "desktop/network/gateway/gateway_test_state.h"

namespace velora {
namespace {

// The space goes in front of an argument once out has text, so the result has no leading or
// trailing blank to upset the comparison.
std::string Joined(const gatewayArgs& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(LinuxGatewayRulesTest, TwoSourcesThreePublishedGolden) {
  gatewayState s = gatewaytest::LinuxState({"10.8.0.0/24", "10.9.0.0/24"},
                                           {"192.168.1.0/24", "192.168.2.0/24", "192.168.3.0/24"});
  linuxGatewayRuleSet rules = linuxGatewayRules(s);
  // Two sources times three published prefixes give 6 pairs; each pair has a rule per direction,
  // so 12 rules plus the final DROP make 13. NAT needs one rule per pair, hence 6.
  ASSERT_EQ(rules.forward.size(), 13u);
  ASSERT_EQ(rules.nat.size(), 6u);
  const std::string c = "-m comment --comment sstp-gateway:00ffff0123456789";
  EXPECT_EQ(Joined(rules.forward[0]),
            "-i ppp0 -o eth1 -s 10.8.0.0/24 -d 192.168.1.0/24 -m conntrack --ctstate NEW,ESTABLISHED " + c + " -j ACCEPT");
  // The reply direction lacks NEW, so a LAN host can answer a tunnel client but cannot open a
  // connection to it.
  EXPECT_EQ(Joined(rules.forward[1]),
            "-i eth1 -o ppp0 -s 192.168.1.0/24 -d 10.8.0.0/24 -m conntrack --ctstate ESTABLISHED,RELATED " + c +
                " -j ACCEPT");
  // Sources form the outer loop: the second source starts after 3 pairs of 2 rules, at index 6.
  EXPECT_EQ(Joined(rules.forward[6]),
            "-i ppp0 -o eth1 -s 10.9.0.0/24 -d 192.168.1.0/24 -m conntrack --ctstate NEW,ESTABLISHED " + c + " -j ACCEPT");
  // The DROP has no addresses and must stay last, since a rule after it would never be reached.
  EXPECT_EQ(Joined(rules.forward[12]), c + " -j DROP");
  EXPECT_EQ(Joined(rules.nat[0]), "-s 10.8.0.0/24 -d 192.168.1.0/24 " + c + " -j MASQUERADE");
  EXPECT_EQ(Joined(rules.nat[5]), "-s 10.9.0.0/24 -d 192.168.3.0/24 " + c + " -j MASQUERADE");

  auto jumps = linuxGatewayJumps(s);
  ASSERT_EQ(jumps.size(), 3u);
  // Both directions of tunnel traffic enter the same filter chain, which is why that chain can
  // hold request and reply rules together.
  EXPECT_EQ(jumps[0].table + " " + jumps[0].chain + " " + Joined(jumps[0].rule),
            "filter FORWARD -i ppp0 " + c + " -j SSTPG_00ffff0123456789_F");
  EXPECT_EQ(jumps[1].table + " " + jumps[1].chain + " " + Joined(jumps[1].rule),
            "filter FORWARD -o ppp0 " + c + " -j SSTPG_00ffff0123456789_F");
  EXPECT_EQ(jumps[2].table + " " + jumps[2].chain + " " + Joined(jumps[2].rule),
            "nat POSTROUTING -o eth1 " + c + " -j SSTPG_00ffff0123456789_N");
}

// With nothing published the gateway fails closed: the jumps still send tunnel traffic to a chain
// whose one rule is DROP.
TEST(LinuxGatewayRulesTest, NoPublishedPrefixesLeavesOnlyTheDrop) {
  gatewayState s = gatewaytest::LinuxState({"10.8.0.0/24"}, {});
  linuxGatewayRuleSet rules = linuxGatewayRules(s);
  EXPECT_EQ(rules.forward.size(), 1u);
  EXPECT_TRUE(rules.nat.empty());
  EXPECT_EQ(linuxGatewayJumps(s).size(), 3u);
}

TEST(DarwinGatewayRulesTest, NatGolden) {
  gatewayState s = gatewaytest::LinuxState({"10.8.0.0/24", "10.9.0.0/24"}, {"192.168.1.0/24", "192.168.2.0/24"});
  s.spec.platform = "darwin";
  s.spec.tun = "utun3";
  s.spec.config.LANInterface = "en0";
  auto text = darwinGatewayRules(s);
  ASSERT_TRUE(text.ok());
  // Every filter rule is quick, so the first match decides and the pass must precede the block.
  // The inbound pass sets the tag that the nat rule and the outbound pass then look for.
  EXPECT_EQ(*text,
            "# sstp-gateway:00ffff0123456789\n"
            "nat on en0 inet from { 10.8.0.0/24, 10.9.0.0/24 } to { 192.168.1.0/24, 192.168.2.0/24 } tagged "
            "SSTPG_00ffff0123456789 -> (en0)\n"
            "pass in quick on utun3 inet from { 10.8.0.0/24, 10.9.0.0/24 } to { 192.168.1.0/24, 192.168.2.0/24 } tag "
            "SSTPG_00ffff0123456789 keep state (if-bound) label \"SSTPG_00ffff0123456789\"\n"
            "block in quick on utun3 inet from any to { 192.168.1.0/24, 192.168.2.0/24 } label "
            "\"SSTPG_00ffff0123456789\"\n"
            "pass out quick on en0 inet tagged SSTPG_00ffff0123456789 keep state (if-bound) label "
            "\"SSTPG_00ffff0123456789\"\n");
  EXPECT_EQ(darwinGatewayAnchor(s.owner), "com.apple/corvel-00ffff0123456789");
}

TEST(DarwinGatewayRulesTest, ServicesGoldenNamesOnlyGrants) {
  gatewayState s = gatewaytest::LinuxState({"10.8.0.0/24"}, {"192.168.1.0/24"});
  s.spec.platform = "darwin";
  s.spec.tun = "utun3";
  s.spec.config.LANInterface = "en0";
  s.spec.config.Mode = "nat_services";
  s.spec.config.ServiceGrants = {{"192.168.1.10", "tcp", 443}, {"192.168.1.11", "udp", 53}};
  auto text = darwinGatewayRules(s);
  ASSERT_TRUE(text.ok());
  const std::string t = "SSTPG_00ffff0123456789";
  // Here the inbound block covers all destinations, and a last rule blocks tagged packets that
  // match no grant on the way out.
  EXPECT_EQ(*text,
            "# sstp-gateway:00ffff0123456789\n"
            "nat on en0 inet proto tcp from { 10.8.0.0/24 } to 192.168.1.10 port = 443 tagged " + t + " -> (en0)\n"
            "nat on en0 inet proto udp from { 10.8.0.0/24 } to 192.168.1.11 port = 53 tagged " + t + " -> (en0)\n"
            "pass in quick on utun3 inet proto tcp from { 10.8.0.0/24 } to 192.168.1.10 port = 443 tag " + t +
                " keep state (if-bound) label \"" + t + "\"\n"
            "pass in quick on utun3 inet proto udp from { 10.8.0.0/24 } to 192.168.1.11 port = 53 tag " + t +
                " keep state (if-bound) label \"" + t + "\"\n"
            "block in quick on utun3 inet all label \"" + t + "\"\n"
            "pass out quick on en0 inet proto tcp from any to 192.168.1.10 port = 443 tagged " + t +
                " keep state (if-bound) label \"" + t + "\"\n"
            "pass out quick on en0 inet proto udp from any to 192.168.1.11 port = 53 tagged " + t +
                " keep state (if-bound) label \"" + t + "\"\n"
            "block out quick inet tagged " + t + " label \"" + t + "\"\n");
  // The published prefix is still in the state, so its absence shows that grants replace it
  // instead of adding to it.
  EXPECT_EQ(text->find("192.168.1.0/24"), std::string::npos);
}

TEST(DarwinGatewayRulesTest, RefusesNamesThatWouldAddRules) {
  // Braces, quotes and blanks have meaning in pf syntax, and the name with a line break would put
  // "pass all" on a line of its own as a new rule.
  for (const char* name : {"en0 }", "en 0", "en0{", "en0\"", "en0\npass all"}) {
    gatewayState s = gatewaytest::LinuxState();
    s.spec.config.LANInterface = name;
    EXPECT_FALSE(darwinGatewayRules(s).ok()) << name;
    s = gatewaytest::LinuxState();
    s.spec.tun = name;
    EXPECT_FALSE(darwinGatewayRules(s).ok()) << name;
  }
}

}  // namespace
}  // namespace velora
