/*
 * Decides which routes have to go in first for the DNS targets, and checks a route table against
 * them. Both functions turn each route into a prefix and test the targets against it. A caller
 * applies the first list, reads the table back and has it verified before going on with the second
 * list. Any unparsable route or target ends the work with an error.
 */
#include "desktop/dns/dns_physical_route_proof.h"

#include <optional>

#include "desktop/network/routes/route_spec.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

std::optional<netaddr::IPAddr> UsableIPv4(const std::string& text) {
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(text);
  if (!ip || !ip->is4 || ip->IsUnspecified()) return std::nullopt;
  return ip;
}

Result<netaddr::IPPrefix> PrefixOf(const windowsRouteSpec& spec) {
  Result<std::string> text = windowsRoutePrefix(spec);
  if (!text.ok()) return text.error();
  std::optional<netaddr::IPPrefix> prefix = netaddr::ParseIPPrefix(*text);
  if (!prefix) return Errorf("invalid route prefix %s", *text);
  return *prefix;
}

bool Contains(const netaddr::IPPrefix& prefix, const netaddr::IPAddr& ip) {
  if (prefix.addr.is4 != ip.is4) return false;
  return netaddr::MaskBytes(prefix.addr.bytes, prefix.bits) == netaddr::MaskBytes(ip.bytes, prefix.bits);
}

}  // namespace

Result<DnsPhysicalRoutePlans> partitionAdvancedDNSPhysicalPlans(const std::vector<windowsRouteIntent>& intents,
                                                                const std::vector<std::string>& targets) {
  std::vector<netaddr::IPAddr> addresses;
  for (const std::string& target : targets) {
    std::optional<netaddr::IPAddr> ip = UsableIPv4(target);
    if (!ip) return Error::New("invalid DNS physical route target");
    addresses.push_back(*ip);
  }
  std::vector<bool> covered(addresses.size(), false);
  DnsPhysicalRoutePlans plans;
  for (const windowsRouteIntent& intent : intents) {
    Result<netaddr::IPPrefix> prefix = PrefixOf(intent.Route.Spec);
    if (!prefix.ok()) return prefix.error();
    bool first = intent.Kind == "server";
    // The loop runs on after a match, because one prefix may cover several targets and each needs
    // its own mark.
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (Contains(*prefix, addresses[i])) {
        covered[i] = true;
        first = true;
      }
    }
    (first ? plans.first : plans.second).push_back(intent);
  }
  for (bool c : covered) {
    if (!c) return Error::New("DNS physical route target is absent from the prepared plans");
  }
  return plans;
}

Error verifyAdvancedDNSPhysicalRoutes(const std::vector<windowsOwnedRoute>& routes,
                                      const std::vector<std::string>& targets, const PhysicalNetworkProfile& profile) {
  if (profile.InterfaceIndex <= 0 || !validWindowsInterfaceGUID(profile.InterfaceGUID)) {
    return Error::New("DNS physical route proof lacks adapter identity");
  }
  const std::string guid = normalizeWindowsInterfaceGUID(profile.InterfaceGUID);
  for (const std::string& target : targets) {
    std::optional<netaddr::IPAddr> ip = UsableIPv4(target);
    if (!ip) return Error::New("invalid DNS physical route proof target");
    // Starts below zero so that a default route, with 0 bits, still counts as a match; it stays -1
    // when nothing covers the target.
    int longest = -1;
    bool allPhysical = true;
    for (const windowsOwnedRoute& route : routes) {
      if (route.PolicyStore != kOwnedRoutePolicyStore) continue;
      Result<netaddr::IPPrefix> prefix = PrefixOf(route.Spec);
      if (!prefix.ok()) return prefix.error();
      if (!Contains(*prefix, *ip) || prefix->bits < longest) continue;
      const bool physical = route.Spec.InterfaceIndex == profile.InterfaceIndex &&
                            normalizeWindowsInterfaceGUID(route.InterfaceGUID) == guid &&
                            (route.Spec.Gateway == profile.Router || route.Spec.Gateway == "0.0.0.0");
      // A longer prefix discards the verdict so far, while an equal one can only worsen it. A
      // nonphysical /24 followed by a physical /32 passes; two /32 routes with one nonphysical
      // fail, in either order.
      if (prefix->bits > longest) {
        longest = prefix->bits;
        allPhysical = physical;
      } else {
        allPhysical = allPhysical && physical;
      }
    }
    if (longest < 0 || !allPhysical) return Error::New("DNS policy endpoint has a competing nonphysical route");
  }
  return Error();
}

}  // namespace velora
