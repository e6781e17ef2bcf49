/*
 * Turns addresses that must stay outside the tunnel into route intents, and later holds the
 * journaled routes against the route table. The plan first gathers all exclusions, then tests the
 * remote DNS upstreams against them, and only then builds intents, so a refused configuration
 * yields no routes. The check walks the journal, looks each entry up in an index of the inventory
 * and counts the capture routes on the way. The two functions share no state, and each stops at
 * its first error.
 */
#include "desktop/tunnel/fulltunnel/full_tunnel_route_policy.h"

#include <algorithm>
#include <optional>

#include "desktop/dns/dns_upstream_ip.h"
#include "desktop/network/physical/route_ranges.h"
#include "desktop/network/routes/route_spec.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

bool Contains(const netaddr::IPPrefix& prefix, const netaddr::IPAddr& ip) {
  if (prefix.addr.is4 != ip.is4) return false;
  return netaddr::MaskBytes(prefix.addr.bytes, prefix.bits) == netaddr::MaskBytes(ip.bytes, prefix.bits);
}

// An address literal, IPv4-mapped addresses as IPv4.
std::optional<std::string> AddressText(const std::string& text) {
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(text);
  if (!ip || !ip->zone.empty()) return std::nullopt;
  if (ip->Is4In6()) ip = netaddr::IPAddrFromBytes(std::span<const uint8_t>(ip->bytes.data() + 12, 4));
  return netaddr::FormatIPAddr(*ip);
}

std::optional<netaddr::IPPrefix> PrefixOfTarget(const std::string& target) {
  if (target.find('/') != std::string::npos) return netaddr::ParseIPPrefix(target);
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(target);
  if (!ip) return std::nullopt;
  return netaddr::IPPrefix{*ip, ip->is4 ? 32 : 128};
}

Result<std::vector<windowsRouteIntent>> Intents(const std::string& kind, const std::vector<std::string>& blocks,
                                                const PhysicalNetworkProfile& physical) {
  std::vector<windowsRouteIntent> out;
  for (const std::string& block : blocks) {
    Result<windowsRouteSpec> spec =
        newWindowsRouteSpec(block, physical.Router, static_cast<int>(physical.InterfaceIndex), 1);
    if (!spec.ok()) return spec.error();
    windowsRouteIntent intent;
    intent.Kind = kind;
    intent.Route.Spec = *spec;
    // Stored in normalised form, so it can be compared as plain text.
    intent.Route.InterfaceGUID = normalizeWindowsInterfaceGUID(physical.InterfaceGUID);
    intent.Route.Protocol = std::string(kOwnedRouteProtocol);
    intent.Route.PolicyStore = std::string(kOwnedRoutePolicyStore);
    out.push_back(std::move(intent));
  }
  return out;
}

// The IPv4 addresses and prefixes among `targets`.
std::vector<std::string> IPv4Only(const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const std::string& t : targets) {
    std::optional<netaddr::IPPrefix> prefix = PrefixOfTarget(t);
    // IPv6 targets and text that does not parse are left out without an error; what is kept stays
    // as it was written.
    if (prefix && prefix->addr.is4) out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<std::string> advancedFullTunnelPolicy::captureSet() const {
  if (capturePrefixes.empty()) return {"0.0.0.0/1", "128.0.0.0/1"};
  return capturePrefixes;
}

Result<AdvancedBypassPlan> planAdvancedBypassRoutes(const AdvancedBypassInput& input) {
  std::vector<std::string> protectedAddresses;
  for (const std::string& text : input.protectedAddresses) {
    std::optional<std::string> address = AddressText(text);
    // One bad address refuses the whole plan: skipping it would leave a transport address without
    // a bypass. Host names fail here as well.
    if (!address) return Error::New("advanced full tunnel requires valid protected transport addresses");
    protectedAddresses.push_back(*address);
  }
  // This may repeat a protected address; the range step below then yields a single block for the
  // two.
  if (!input.serverIP.empty()) protectedAddresses.push_back(input.serverIP);

  AdvancedBypassPlan plan;
  std::vector<std::string> excludes = input.excludeRoutes;
  std::vector<std::string> added = input.dnsTargets;
  // This uplink gets no bypass routes, so the transport's addresses become session exclusions
  // instead.
  if (input.ipv6OnlyUplink) added.insert(added.end(), protectedAddresses.begin(), protectedAddresses.end());
  for (const std::string& target : added) {
    if (std::find(excludes.begin(), excludes.end(), target) != excludes.end()) continue;
    excludes.push_back(target);
    plan.sessionExclusions.push_back(target);
  }

  Result<std::vector<std::string>> excludeBlocks = ipv4RouteRanges(IPv4Only(excludes), false);
  if (!excludeBlocks.ok()) return excludeBlocks.error();
  const std::vector<UpstreamConfig>& remote = EffectiveRemoteUpstreams(input.dnsProxy);
  // A remote upstream inside an exclusion would be reached through the physical router and not
  // through the tunnel. IPv6 upstreams are tested against the exclusion entries as written, IPv4
  // ones against the computed blocks.
  for (const UpstreamConfig& upstream : remote) {
    Result<netaddr::IPAddr> ip = dnsUpstreamIP(upstream);
    if (!ip.ok()) return ip.error();
    const std::string address = netaddr::FormatIPAddr(*ip);
    if (!ip->is4) {
      for (const std::string& entry : excludes) {
        std::optional<netaddr::IPPrefix> prefix = PrefixOfTarget(entry);
        if (prefix && !prefix->addr.is4 && Contains(*prefix, *ip)) {
          return Errorf("remote IPv6 DNS %s overlaps physical exclusion %s", address, entry);
        }
      }
      continue;
    }
    for (const std::string& block : *excludeBlocks) {
      std::optional<netaddr::IPPrefix> prefix = netaddr::ParseIPPrefix(block);
      if (prefix && Contains(*prefix, *ip)) return Errorf("remote DNS %s overlaps a physical exclusion %s", address, block);
    }
  }
  // Returns only after the DNS test, so an overlap is refused on an IPv6-only uplink too.
  if (input.ipv6OnlyUplink) return plan;

  Result<std::vector<std::string>> serverBlocks = ipv4RouteRanges(IPv4Only(protectedAddresses), false);
  if (!serverBlocks.ok()) return serverBlocks.error();
  Result<std::vector<windowsRouteIntent>> servers = Intents("server", *serverBlocks, input.physical);
  if (!servers.ok()) return servers.error();
  Result<std::vector<windowsRouteIntent>> exclusions = Intents("exclude", *excludeBlocks, input.physical);
  if (!exclusions.ok()) return exclusions.error();
  plan.intents = std::move(*servers);
  plan.intents.insert(plan.intents.end(), exclusions->begin(), exclusions->end());
  return plan;
}

Error verifyAdvancedFullTunnelRoutes(const advancedFullTunnelPolicy& policy, const windowsRouteJournalState& journal,
                                     const std::string& currentBootID, const std::vector<windowsOwnedRoute>& inventory) {
  if (!policy.Active) return Error::New("advanced full tunnel is not active");
  // The boots are compared only when both IDs are known; an empty one skips this test.
  if (!journal.BootID.empty() && !currentBootID.empty() && journal.BootID != currentBootID) {
    return Error::New("advanced split-default ownership belongs to another boot");
  }
  const windowsRouteInventory index = windowsRouteInventoryIndex(inventory);
  const std::vector<std::string> captures = policy.captureSet();
  size_t counted = 0;
  for (const windowsRouteIntent& entry : journal.Entries) {
    if (entry.Status == "pending") return Error::New("advanced route ownership is pending");
    const std::string key = windowsOwnedRouteKey(entry.Route);
    // Applies to every kind of entry, so a lost server or exclusion route fails the grant just
    // like a lost capture route.
    Result<bool> present = windowsOwnedRoutePresent(InventoryRowsFor(index, key), entry.Route);
    if (!present.ok() || !*present) {
      Error changed = Errorf("advanced managed route disappeared or changed: %s", key);
      // If the lookup itself failed, its error is kept in front of the text that names the route.
      return present.ok() ? changed : Error::Join({present.error(), changed});
    }
    if (entry.Kind != "vpn") continue;
    Result<std::string> prefix = windowsRoutePrefix(entry.Route.Spec);
    const bool capture = prefix.ok() && std::find(captures.begin(), captures.end(), *prefix) != captures.end();
    if (!capture || entry.Route.Spec.InterfaceIndex != policy.TUNIndex ||
        normalizeWindowsInterfaceGUID(entry.Route.InterfaceGUID) != policy.TUNGUID ||
        entry.Route.Spec.Gateway != "0.0.0.0") {
      return Error::New("advanced full tunnel default identity changed");
    }
    ++counted;
  }
  // Catches a journal that lacks a capture route: one half alone counts 1 against 2. An empty
  // journal passes the loop untouched and fails here, because the capture set is never empty.
  if (counted != captures.size()) return Error::New("advanced full tunnel defaults are incomplete");
  return Error();
}

}  // namespace velora
