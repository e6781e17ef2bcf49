/*
 * Renders a plan as the text of one nft transaction in which rule order is the policy: each chain
 * accepts its exceptions first and ends with a drop of the remaining IPv6. One loop writes both
 * chains, with source and destination swapped for input. The Linux guard counts "add rule " in
 * this text and compares the number with the rules it reads back, so each rule needs its own
 * command.
 */
#include "desktop/network/ipv6guard/nft_transport_rules.h"

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// The address without its zone (nftables matches bare addresses).
std::string Bare(const std::string& text) {
  // "fe80::1%eth0" becomes "fe80::1"; text that does not parse is passed on unchanged.
  auto addr = netaddr::ParseIPAddr(text);
  if (!addr) return text;
  addr->zone.clear();
  return netaddr::FormatIPAddr(*addr);
}

struct LinkRow {
  int type;
  bool out;
  std::vector<std::string> prefixes;
};

}  // namespace

std::string nftTransportGuardCommands(const NftTransportPlan& plan) {
  const std::string t = "inet " + plan.table;
  const std::string local = Bare(plan.transport.Local.Address);
  const std::string remote = Bare(plan.transport.Remote.Address);
  std::vector<std::string> n = {"fe80::/10"};
  n.insert(n.end(), plan.neighbors.begin(), plan.neighbors.end());
  auto with = [&n](std::vector<std::string> extra) {
    std::vector<std::string> out = n;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  // Prefixes name the far end: the destination of an outgoing message, the source of an incoming
  // one. Type 135 also arrives from "::", because a host checking for a duplicate address has none
  // of its own yet.
  const LinkRow rows[] = {
      {133, true, {"ff02::2/128"}},
      {134, false, {"fe80::/10"}},
      {135, true, with({"ff02::1:ff00:0/104"})},
      {135, false, with({"::/128"})},
      {136, true, with({"ff02::1/128"})},
      {136, false, n},
      {131, true, {"ff02::1:ff00:0/104"}},
      {132, true, {"ff02::2/128"}},
      {143, true, {"ff02::16/128"}},
      {130, false, {"fe80::/10"}},
  };

  std::string out = Sprintf("add table %s { flags owner; }\n", t);
  for (const char* chain : {"output", "input"}) {
    const bool is_out = std::string_view(chain) == "output";
    const char* dev = is_out ? "oif" : "iif";
    const char* lo = is_out ? "oifname" : "iifname";
    const char* peer = is_out ? "daddr" : "saddr";
    out += Sprintf("add chain %s %s { type filter hook %s priority 0; policy accept; }\n", t, chain, chain);
    out += Sprintf("add rule %s %s %s \"lo\" accept\n", t, chain, lo);
    if (is_out) {
      out += Sprintf("add rule %s %s oif %d ip6 saddr %s ip6 daddr %s tcp sport %d tcp dport %d accept\n", t, chain,
                     plan.ifindex, local, remote, plan.transport.Local.Port, plan.transport.Remote.Port);
    } else {
      out += Sprintf("add rule %s %s iif %d ip6 saddr %s ip6 daddr %s tcp sport %d tcp dport %d accept\n", t, chain,
                     plan.ifindex, remote, local, plan.transport.Remote.Port, plan.transport.Local.Port);
    }
    for (const LinkRow& row : rows) {
      if (row.out != is_out) continue;
      // One rule per prefix: with a single neighbour prefix, outgoing type 135 gives three rules.
      for (const std::string& prefix : row.prefixes) {
        out += Sprintf("add rule %s %s %s %d ip6 %s %s icmpv6 type %d icmpv6 code 0 accept\n", t, chain, dev,
                       plan.ifindex, peer, prefix, row.type);
      }
    }
    std::vector<std::string> dhcp = n;
    // The multicast group can be a destination but not a source, so only output lists it.
    if (is_out) dhcp.push_back("ff02::1:2/128");
    for (const std::string& prefix : dhcp) {
      out += Sprintf("add rule %s %s %s %d ip6 %s %s udp sport %d udp dport %d accept\n", t, chain, dev, plan.ifindex,
                     peer, prefix, is_out ? 546 : 547, is_out ? 547 : 546);
    }
    // Has to stay last, since the first matching verdict ends the chain. The nfproto match spares
    // IPv4, which an inet table sees too.
    out += Sprintf("add rule %s %s meta nfproto ipv6 drop\n", t, chain);
  }
  return out;
}

}  // namespace velora
