/*
 * Checks the guard's command text, the reading of nft JSON listings and the transport rules
 * against literal strings, without touching the kernel. The guard tests build listings from small
 * JSON pieces, parse them and convert them with nftIPv6GuardRule, then compare with the desired
 * rule: the exact table must match and each altered one must not. The listing tests fix the
 * parser's limits and error texts. The last two cover picking an interface and its neighbours, and
 * the rows written for both transport chains.
 */
#include <gtest/gtest.h>

#include "desktop/network/ipv6guard/ipv6_guard_platform.h"
#include "desktop/network/ipv6guard/nft_ipv6_rule.h"
#include "desktop/network/ipv6guard/nft_table_json.h"
#include "desktop/network/ipv6guard/nft_transport_rules.h"

namespace velora {
namespace {

const std::string kGuardName = "SSTP-IPv6-0123456789abcdef0123456789abcdef";
// Must equal the comment of the desired rule exactly. It reads kGuardName, so it has to be defined
// after it.
const std::string kNote = "Corvel IPv6 bypass guard; owner=" + kGuardName;

// A listing as nft 1.0.6 prints the guard table (rules given as expression JSON).
std::string Listing(const std::vector<std::pair<std::string, std::string>>& rules, const std::string& chain_extra = "",
                    const std::string& table_extra = "", const std::string& more = "") {
  // Each extra string is pasted in front of a closing brace or bracket, so it must bring its own
  // leading comma.
  std::string out = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}}, )"
                    R"({"table": {"family": "inet", "name": ")" + kGuardName + R"(", "handle": 7)" + table_extra + "}}, ";
  out += R"({"chain": {"family": "inet", "table": ")" + kGuardName +
         R"(", "name": "output", "handle": 1, "type": "filter", "hook": "output", "prio": 0, "policy": "accept")" +
         chain_extra + "}}";
  int handle = 2;
  for (const auto& [comment, expr] : rules) {
    out += R"(, {"rule": {"family": "inet", "table": ")" + kGuardName + R"(", "chain": "output", "handle": )" +
           std::to_string(handle++) + R"(, "comment": ")" + comment + R"(", "expr": )" + expr + "}}";
  }
  return out + more + "]}";
}

const std::string kLoopback = R"([{"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "lo"}}, {"accept": null}])";
std::string Drop(const std::string& addr, int len) {
  return R"([{"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "daddr"}}, "right": {"prefix": {"addr": ")" +
         addr + R"(", "len": )" + std::to_string(len) + R"(}}}}, {"drop": null}])";
}
// A general accept to the reader: its left side is not oifname, so it counts as kAccept and turns
// Action to "Allow".
const std::string kPort22 = R"([{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 22}}, {"accept": null}])";

// Works on its own copy. The text must contain the accept policy, as replace throws when find
// returns npos.
std::string WithPolicyDrop(std::string listing) {
  const std::string from = R"("policy": "accept")";
  return listing.replace(listing.find(from), from.size(), R"("policy": "drop")");
}

// Uses EXPECT because ASSERT needs a function returning void. A failed parse is recorded before
// the empty rule is returned; otherwise the mismatch cases could pass on a listing that was never
// read.
windowsIPv6Rule ReadBack(const std::string& listing) {
  auto table = parseNftTableListing(listing, "inet", kGuardName);
  EXPECT_TRUE(table.ok()) << (table.ok() ? "" : table.error().message());
  EXPECT_TRUE(table.ok() && *table);
  return table.ok() && *table ? nftIPv6GuardRule(**table) : windowsIPv6Rule{};
}

TEST(NftGuardRuleTest, CommandsCreateTheTableInOneTransaction) {
  // Compares the whole text, so the order is fixed too: table, chain, loopback accept, then the
  // drops.
  EXPECT_EQ(nftIPv6GuardCommands(desiredWindowsIPv6Rule(kGuardName)),
            "create table inet " + kGuardName + "\n" +
            "add chain inet " + kGuardName + " output { type filter hook output priority 0; policy accept; comment \"" + kNote + "\"; }\n" +
            "add rule inet " + kGuardName + " output oifname \"lo\" accept comment \"" + kNote + "\"\n" +
            "add rule inet " + kGuardName + " output ip6 daddr ::/1 drop comment \"" + kNote + "\"\n" +
            "add rule inet " + kGuardName + " output ip6 daddr 8000::/1 drop comment \"" + kNote + "\"\n");
}

TEST(NftGuardRuleTest, ReadBackMatchesOnlyTheExactTable) {
  const windowsIPv6Rule want = desiredWindowsIPv6Rule(kGuardName);
  const auto good = std::vector<std::pair<std::string, std::string>>{
      {kNote, kLoopback}, {kNote, Drop("::", 1)}, {kNote, Drop("8000::", 1)}};
  windowsIPv6Rule exact = ReadBack(Listing(good));
  EXPECT_EQ(exact, want);
  // Unrestricted only needs the exact layout plus at least one destination drop, so a single
  // prefix in place of two satisfies it.
  EXPECT_TRUE(ReadBack(Listing({{kNote, kLoopback}, {kNote, Drop("::", 0)}})).Unrestricted);  // ::/0 covers all

  // Each case changes one thing. Some show up through a single field: a different comment clears
  // Description, while a missing prefix leaves Unrestricted true and only shortens RemoteAddress.
  struct Case {
    const char* name;
    std::string listing;
  } changed[] = {
      {"another comment", Listing({{kNote, kLoopback}, {"x", Drop("::", 1)}, {kNote, Drop("8000::", 1)}})},
      {"a port accept added", Listing({{kNote, kLoopback}, {kNote, kPort22}, {kNote, Drop("::", 1)}, {kNote, Drop("8000::", 1)}})},
      {"half the space", Listing({{kNote, kLoopback}, {kNote, Drop("::", 1)}})},
      {"loopback rule moved", Listing({{kNote, Drop("::", 1)}, {kNote, kLoopback}, {kNote, Drop("8000::", 1)}})},
      {"policy drop", WithPolicyDrop(Listing(good))},
      {"table flags", Listing(good, "", R"(, "flags": "dormant")")},
      {"a set", Listing(good, "", "", R"(, {"set": {"family": "inet", "table": ")" + kGuardName + R"(", "name": "s"}})")},
      {"another chain", Listing(good, "", "", R"(, {"chain": {"family": "inet", "table": ")" + kGuardName + R"(", "name": "x", "handle": 9}})")},
  };
  for (const Case& c : changed) {
    EXPECT_FALSE(sameWindowsIPv6Rule(ReadBack(c.listing), want)) << c.name;
  }
}

TEST(NftTableListingTest, BoundsAndShape) {
  // A valid listing without the table is a success with no value, not an error; RunOnTable relies
  // on this to recognise absence.
  auto absent = parseNftTableListing(R"({"nftables": [{"metainfo": {}}]})", "inet", kGuardName);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  // The same name in family ip is a different table, so the family must match as well.
  auto other = parseNftTableListing(R"({"nftables": [{"table": {"family": "ip", "name": ")" + kGuardName + R"("}}]})", "inet", kGuardName);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);

  auto flags = parseNftTableListing(R"({"nftables": [{"table": {"family": "inet", "name": ")" + kGuardName +
                                        R"(", "handle": 3, "flags": ["owner", "persist"]}}]})", "inet", kGuardName);
  ASSERT_TRUE(flags.ok() && *flags);
  EXPECT_EQ((*flags)->flags, (std::vector<std::string>{"owner", "persist"}));
  EXPECT_EQ((*flags)->handle, 3u);

  // Brackets are balanced, so the text is well-formed JSON and is refused for its depth.
  std::string deep = R"({"nftables": [)" + std::string(100, '[') + std::string(100, ']') + "]}";
  // want is the full message, so the cases also fix which check answers: the oversized text is all
  // spaces, yet reports its size and not the missing object.
  struct Bad {
    std::string text;
    const char* want;
  } bad[] = {
      {"", "nft listing: not a JSON object"},
      {"[]", "nft listing: not a JSON object"},
      {R"({"x": 1})", "nft listing: no nftables list"},
      {R"({"nftables": [1]})", "nft listing: malformed entry"},
      {R"({"nftables": [{"rule": {"family": "inet", "table": ")" + kGuardName + R"(", "expr": []}}]})",
       "nft listing: rule before its table"},
      {R"({"nftables": [{"table": {"family": "inet", "name": ")" + kGuardName + R"("}}, {"rule": {"family": "inet", "table": ")" +
           kGuardName + R"("}}]})",
       "nft listing: rule without expressions"},
      {deep, "nft listing: nested too deeply"},
      {std::string(kNftListingLimit + 1, ' '), "nft listing: too large"},
  };
  for (const Bad& b : bad) {
    auto got = parseNftTableListing(b.text, "inet", kGuardName);
    ASSERT_FALSE(got.ok()) << b.want;
    EXPECT_EQ(got.error().message(), b.want);
  }
  std::string many = R"({"nftables": [)";
  // The loop runs to and including the limit, which makes one entry too many; metainfo entries
  // count towards it.
  for (size_t i = 0; i <= kNftListingMaxObjects; ++i) many += std::string(i ? "," : "") + R"({"metainfo": {}})";
  EXPECT_EQ(parseNftTableListing(many + "]}", "inet", kGuardName).error().message(), "nft listing: too many objects");
}

TEST(NftTableListingTest, ChainListingCarriesNoTable) {
  // An empty expr list is valid here, and the chain and rule refer to table "t" though no table
  // entry precedes them.
  const std::string chain = R"({"nftables": [{"metainfo": {}}, {"chain": {"family": "inet", "table": "t", "name": "output", )"
                            R"("handle": 1, "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}}, )"
                            R"({"rule": {"family": "inet", "table": "t", "chain": "output", "handle": 2, "expr": []}}]})";
  auto got = parseNftChainListing(chain, "inet", "t");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->chains.size(), 1u);
  EXPECT_EQ(got->rules.size(), 1u);
  EXPECT_EQ(parseNftChainListing(R"({"nftables": [{"table": {"family": "inet", "name": "t"}}]})", "inet", "t")
                .error()
                .message(),
            "nft listing: table in a chain listing");
}

TEST(TransportLinkTest, InterfaceMatchingAndNeighbours) {
  // The interface named "12" has index 7 while wlan0 has index 12, and both hold the same address,
  // so a zone of 12 can mean either.
  const std::vector<TransportInterfaceRow> rows = {
      {"eth0", 2, true, {"192.0.2.10/24", "2001:db8:1::10/64"}},
      {"12", 7, true, {"2001:db8:2::10/64"}},
      {"wlan0", 12, true, {"2001:db8:2::10/64"}},
      {"down0", 9, false, {"2001:db8:3::10/64"}},
  };
  struct Case {
    std::string local;
    std::string want;  // index or error
  } cases[] = {
      {"2001:db8:1::10", "2"},
      {"2001:db8:1::10%eth0", "2"},
      {"2001:db8:1::10%2", "2"},
      {"2001:db8:1::10%3", "IPv6 transport interface is absent"},
      {"2001:db8:2::10%12", "ambiguous IPv6 transport interface"},  // name 12 and index 12
      {"2001:db8:2::10%wlan0", "12"},
      {"2001:db8:2::10", "ambiguous IPv6 transport interface"},
      {"2001:db8:3::10", "IPv6 transport interface is absent"},     // down
      {"2001:db8:9::1", "IPv6 transport interface is absent"},
  };
  for (const Case& c : cases) {
    // A zone narrows the choice by name or index: %wlan0 settles on 12, while the same address
    // without a zone fits two rows.
    auto got = transportInterfaceIndex(rows, c.local);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().message(), c.want) << c.local;
  }

  const std::vector<TransportRouteRow> routes = {
      {2, "2001:db8:1::/64", "::"},
      {2, "::/0", "fe80::1"},
      {2, "2001:db8:5::/48", "2001:db8:1::1"},
      {2, "2001:db8:1::/64", "::"},      // repeated
      {2, "fe80::/64", "::"},            // link-local destination
      {2, "::/0", "::"},                 // zero length
      {2, "::ffff:0.0.0.0/96", "::"},    // mapped
      {3, "2001:db8:7::/64", "::"},      // another interface
      {2, "10.0.0.0/8", "0.0.0.0"},
  };
  // The on-link /64 is kept as it stands, and the route through 2001:db8:1::1 yields that gateway
  // as a /128. The default route through fe80::1 adds nothing.
  EXPECT_EQ(transportNeighbors(routes, 2), (std::vector<std::string>{"2001:db8:1::/64", "2001:db8:1::1/128"}));
  EXPECT_TRUE(transportNeighbors(routes, 5).empty());
}

TEST(NftTransportRulesTest, RowsOfBothChains) {
  // Local endpoint, remote endpoint, interface index and neighbour prefixes. The zone %eth0 does
  // not reach the rules, which name the interface by index 2.
  NftTransportPlan plan{"velorix-ipv6-transport-00", {{"2001:db8:1::10%eth0", 50000}, {"2001:db8:9::1", 443}}, 2,
                        {"2001:db8:1::/64"}};
  const std::string text = nftTransportGuardCommands(plan);
  const std::string t = "add rule inet velorix-ipv6-transport-00 ";
  // Unlike the guard table, this one has the owner flag, so it goes away with its context. The
  // endpoint rules mirror each other: source port 50000 on output is destination port 50000 on
  // input.
  for (const std::string& line : {
           std::string("add table inet velorix-ipv6-transport-00 { flags owner; }\n"),
           t + "output oifname \"lo\" accept\n",
           t + "input iifname \"lo\" accept\n",
           t + "output oif 2 ip6 saddr 2001:db8:1::10 ip6 daddr 2001:db8:9::1 tcp sport 50000 tcp dport 443 accept\n",
           t + "input iif 2 ip6 saddr 2001:db8:9::1 ip6 daddr 2001:db8:1::10 tcp sport 443 tcp dport 50000 accept\n",
           t + "output oif 2 ip6 daddr ff02::2/128 icmpv6 type 133 icmpv6 code 0 accept\n",
           t + "output oif 2 ip6 daddr ff02::2/128 icmpv6 type 132 icmpv6 code 0 accept\n",
           t + "input iif 2 ip6 saddr 2001:db8:1::/64 icmpv6 type 135 icmpv6 code 0 accept\n",
           t + "input iif 2 ip6 saddr ::/128 icmpv6 type 135 icmpv6 code 0 accept\n",
           t + "output oif 2 ip6 daddr ff02::1:2/128 udp sport 546 udp dport 547 accept\n",
           t + "input iif 2 ip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n",
           t + "output meta nfproto ipv6 drop\n",
           t + "input meta nfproto ipv6 drop\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find(t + "input iif 2 ip6 saddr ff02::1:2/128"), std::string::npos);  // multicast on CONNECT only
  // The drop is each chain's last rule.
  EXPECT_GT(text.find(t + "output meta nfproto ipv6 drop"), text.rfind(t + "output oif"));
  // The first drop must come after the last interface rule. Were there no such rule, rfind would
  // return npos, the largest value, and the check would fail.
  EXPECT_GT(text.find(t + "input meta nfproto ipv6 drop"), text.rfind(t + "input iif"));
}

}  // namespace
}  // namespace velora
