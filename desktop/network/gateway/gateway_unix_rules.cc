/*
 * Turns a gateway's journal record into firewall rules: argument lists for iptables on Linux and
 * one rule text for pf on macOS. Chain names, comments and tags all derive from the owner, so the
 * same record always yields the same names and rules. In both forms order carries meaning, with
 * the accepting rules ahead of the blocking ones. On Linux the jumps name the chains that the rule
 * set is meant for, so both have to be built from the same record.
 */
#include "desktop/network/gateway/gateway_unix_rules.h"

#include <algorithm>
#include <cctype>

#include "desktop/foundation/gateway_rules.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

std::string Braced(const std::vector<std::string>& items) {
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

bool PfSafeName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative char values.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace

std::string gatewayOwnerComment(const std::string& owner) { return "sstp-gateway:" + owner; }
std::string gatewayOwnerTag(const std::string& owner) { return "SSTPG_" + owner; }
std::string linuxGatewayChain(const std::string& owner, bool nat) {
  // iptables allows at most 28 characters in a chain name; a 16-character owner gives 24.
  return gatewayOwnerTag(owner) + (nat ? "_N" : "_F");
}

linuxGatewayRuleSet linuxGatewayRules(const gatewayState& state) {
  const std::string& tun = state.spec.tun;
  const std::string& lan = state.spec.config.LANInterface;
  const std::string comment = gatewayOwnerComment(state.owner);
  linuxGatewayRuleSet out;
  for (const std::string& s : state.spec.config.AllowedSources) {
    for (const std::string& d : state.spec.config.PublishedCIDRs) {
      out.forward.push_back({"-i", tun, "-o", lan, "-s", s, "-d", d, "-m", "conntrack", "--ctstate", "NEW,ESTABLISHED",
                             "-m", "comment", "--comment", comment, "-j", "ACCEPT"});
      // Without NEW here, a LAN host can answer a VPN peer but not open a connection to one.
      out.forward.push_back({"-i", lan, "-o", tun, "-s", d, "-d", s, "-m", "conntrack", "--ctstate",
                             "ESTABLISHED,RELATED", "-m", "comment", "--comment", comment, "-j", "ACCEPT"});
      out.nat.push_back({"-s", s, "-d", d, "-m", "comment", "--comment", comment, "-j", "MASQUERADE"});
    }
  }
  // Has to stay last, as it matches whatever reaches it. Two sources and three published prefixes
  // give twelve ACCEPT rules before it, and six NAT rules.
  out.forward.push_back({"-m", "comment", "--comment", comment, "-j", "DROP"});
  return out;
}

std::vector<linuxGatewayJump> linuxGatewayJumps(const gatewayState& state) {
  const std::string comment = gatewayOwnerComment(state.owner);
  const std::string forward = linuxGatewayChain(state.owner, false);
  const std::string nat = linuxGatewayChain(state.owner, true);
  // Two FORWARD jumps are needed, because one rule with both -i and -o on the tunnel would match
  // only traffic that enters and leaves through it.
  return {
      {"filter", "FORWARD", {"-i", state.spec.tun, "-m", "comment", "--comment", comment, "-j", forward}},
      {"filter", "FORWARD", {"-o", state.spec.tun, "-m", "comment", "--comment", comment, "-j", forward}},
      {"nat", "POSTROUTING", {"-o", state.spec.config.LANInterface, "-m", "comment", "--comment", comment, "-j", nat}},
  };
}

std::string darwinGatewayAnchor(const std::string& owner) { return "com.apple/corvel-" + owner; }

Result<std::string> darwinGatewayRules(const gatewayState& state) {
  const std::string& tun = state.spec.tun;
  const std::string& lan = state.spec.config.LANInterface;
  for (const std::string* name : {&tun, &lan}) {
    if (!PfSafeName(*name)) return Errorf("gateway interface name %q cannot be used in PF rules", *name);
  }
  const std::string tag = gatewayOwnerTag(state.owner);
  const std::string sources = Braced(state.spec.config.AllowedSources);
  std::string text = Sprintf("# %s\n", gatewayOwnerComment(state.owner));
  if (state.spec.config.Mode == "nat_services") {
    // Collected apart and joined at the end, because pf wants translation rules ahead of filter
    // rules, and each grant adds to all three groups.
    std::string nat, inbound, outbound;
    for (const GatewayServiceGrant& g : state.spec.config.ServiceGrants) {
      // The tag set on entry from the tunnel limits translation to admitted packets. The
      // parentheses around the interface make pf follow its current address when that changes.
      nat += Sprintf("nat on %s inet proto %s from %s to %s port = %d tagged %s -> (%s)\n", lan, g.Protocol, sources,
                     g.Address, g.Port, tag, lan);
      inbound += Sprintf("pass in quick on %s inet proto %s from %s to %s port = %d tag %s keep state (if-bound) label \"%s\"\n",
                         tun, g.Protocol, sources, g.Address, g.Port, tag, tag);
      // The source is `any` because translation comes before filtering on the way out, so the
      // peer's address has already been replaced; the tag still identifies the packet.
      outbound += Sprintf(
          "pass out quick on %s inet proto %s from any to %s port = %d tagged %s keep state (if-bound) label \"%s\"\n", lan,
          g.Protocol, g.Address, g.Port, tag, tag);
    }
    // With `quick` the first match decides, so the grants' pass rules must come before this block
    // of all other IPv4 traffic from the tunnel.
    inbound += Sprintf("block in quick on %s inet all label \"%s\"\n", tun, tag);
    // Names no interface, so a tagged packet that would leave anywhere but through a grant's pass
    // rule is stopped.
    outbound += Sprintf("block out quick inet tagged %s label \"%s\"\n", tag, tag);
    return text + nat + inbound + outbound;
  }
  const std::string published = Braced(state.spec.config.PublishedCIDRs);
  text += Sprintf("nat on %s inet from %s to %s tagged %s -> (%s)\n", lan, sources, published, tag, lan);
  text += Sprintf("pass in quick on %s inet from %s to %s tag %s keep state (if-bound) label \"%s\"\n", tun, sources,
                  published, tag, tag);
  // Blocks only the published prefixes, for sources that the pass rule above did not accept;
  // tunnel traffic to other destinations is left to the rules outside this anchor.
  text += Sprintf("block in quick on %s inet from any to %s label \"%s\"\n", tun, published, tag);
  text += Sprintf("pass out quick on %s inet tagged %s keep state (if-bound) label \"%s\"\n", lan, tag, tag);
  return text;
}

}  // namespace velora
