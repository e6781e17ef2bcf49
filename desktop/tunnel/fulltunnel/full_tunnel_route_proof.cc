/*
 * Proves that the tunnel's routes in the system's table are the ones on record, then returns a
 * predicate that recognises them. The proof goes through the adapter's identity, the boot, the
 * tunnel's IPv6 routes and the journaled capture routes, and the first mismatch returns an error
 * and no predicate. On the way it notes each capture route's metric; the predicate uses these
 * notes to decide whether a broader route over a granted prefix is the tunnel's own.
 */
#include "desktop/tunnel/fulltunnel/full_tunnel_route_proof.h"

#include <algorithm>
#include <map>
#include <optional>

#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routes/route_spec.h"
#include "internal/netaddr/ip_address.h"

namespace velora {
namespace {

std::optional<netaddr::IPPrefix> Prefix(const std::string& text) { return netaddr::ParseIPPrefix(text); }

bool Contains(const netaddr::IPPrefix& outer, const netaddr::IPPrefix& inner) {
  return outer.addr.is4 == inner.addr.is4 && outer.bits <= inner.bits &&
         netaddr::MaskBytes(outer.addr.bytes, outer.bits) == netaddr::MaskBytes(inner.addr.bytes, outer.bits);
}

// The prefix is not compared here; both callers match it themselves.
bool SameIPv6Route(const FullTunnelOSRoute& a, const FullTunnelOSRoute& b) {
  return a.InterfaceIndex == b.InterfaceIndex && a.Store == b.Store && a.Gateway == b.Gateway &&
         a.Protocol == b.Protocol && a.Metric == b.Metric;
}

// The capture route as the journal recorded it, in the table's terms.
bool IsRecordedCapture(const FullTunnelOSRoute& r, const std::string& device, int64_t index, int64_t metric) {
  return r.Store == "ActiveStore" && r.Device == device && r.InterfaceIndex == index && r.Gateway == "0.0.0.0" &&
         r.Protocol == "NetMgmt" && r.Metric == metric && !r.Complex;
}

}  // namespace

Result<FullTunnelRouteClaim> advancedManagedRouteProof(const FullTunnelProofInput& input) {
  // Without a policy there is nothing to prove, so the result is a claim that owns no route, not
  // an error.
  if (input.policy == nullptr) return FullTunnelRouteClaim([](const FullTunnelOSRoute&, const std::string&) { return false; });
  const advancedFullTunnelPolicy& policy = *input.policy;
  if (normalizeWindowsInterfaceGUID(input.tunGUIDNow) != policy.TUNGUID) {
    return Error::New("advanced managed TUN identity changed");
  }
  if (!input.journal.BootID.empty() && !input.currentBootID.empty() && input.journal.BootID != input.currentBootID) {
    return Error::New("advanced split-default ownership belongs to another boot");
  }
  for (const FullTunnelOSRoute& own : input.tunnelIPv6Routes) {
    size_t seen = 0;
    for (const FullTunnelOSRoute& r : input.osRoutes) {
      // Any row on the same prefix that differs is an error, even next to the right one. Identical
      // rows are counted, so a missing route (0) and a repeated one (2) both fail below.
      if (r.Prefix != own.Prefix) continue;
      if (!SameIPv6Route(r, own)) return Error::New("IPv6 full-tunnel route identity changed");
      ++seen;
    }
    if (seen != 1) return Error::New("IPv6 full-tunnel route missing or ambiguous");
  }
  const std::vector<std::string> captures = policy.captureSet();
  std::map<std::string, int64_t> recorded;  // capture prefix -> journaled metric
  for (const windowsRouteIntent& entry : input.journal.Entries) {
    if (entry.Kind != "vpn") continue;
    Result<std::string> prefix = windowsRoutePrefix(entry.Route.Spec);
    std::optional<netaddr::IPPrefix> parsed = prefix.ok() ? Prefix(*prefix) : std::nullopt;
    // An entry must pass every one of these tests before the table is searched; a pending one
    // proves nothing yet.
    if (!parsed || !parsed->addr.is4 || std::find(captures.begin(), captures.end(), *prefix) == captures.end() ||
        entry.Status == "pending" || entry.Route.Spec.InterfaceIndex != policy.TUNIndex ||
        normalizeWindowsInterfaceGUID(entry.Route.InterfaceGUID) != policy.TUNGUID ||
        entry.Route.Spec.Gateway != "0.0.0.0") {
      return Error::New("invalid advanced split-default ownership proof");
    }
    size_t matching = 0;
    for (const FullTunnelOSRoute& r : input.osRoutes) {
      if (r.Prefix != *prefix) continue;
      if (!IsRecordedCapture(r, input.tunDevice, policy.TUNIndex, entry.Route.Spec.Metric)) {
        return Error::New("advanced managed default route changed or became ambiguous");
      }
      ++matching;
    }
    if (matching != 1) return Error::New("advanced managed default route disappeared or became ambiguous");
    // Kept for the claim, which has to recognise the same row later. With no "vpn" entry the map
    // stays empty and the claim refuses every IPv4 route.
    recorded[*prefix] = entry.Route.Spec.Metric;
  }
  // The claim may be called after the input is gone, so it captures copies and no references.
  std::vector<FullTunnelOSRoute> ipv6 = input.tunnelIPv6Routes;
  const std::string device = input.tunDevice;
  const int64_t index = policy.TUNIndex;
  return FullTunnelRouteClaim([recorded, ipv6, device, index](const FullTunnelOSRoute& route, const std::string& granted) {
    std::optional<netaddr::IPPrefix> r = Prefix(route.Prefix);
    std::optional<netaddr::IPPrefix> g = Prefix(granted);
    if (!r || !g || r->bits >= g->bits || !Contains(*r, *g)) return false;
    if (g->addr.is4) {
      auto it = recorded.find(route.Prefix);
      // The row is tested again in full, since it may have changed after the proof.
      return it != recorded.end() && IsRecordedCapture(route, device, index, it->second);
    }
    return std::any_of(ipv6.begin(), ipv6.end(), [&](const FullTunnelOSRoute& own) {
      return own.Prefix == route.Prefix && SameIPv6Route(own, route);
    });
  });
}

}  // namespace velora
