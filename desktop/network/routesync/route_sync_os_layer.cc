// The platform-neutral part of RouteSyncManager's OS route layer: the pre-flight conflict
// check of a grant and the test of a kernel-made endpoint row. The platform's own route
// commands, reads and ownership rules live in route_sync_os_layer_linux.cc and
// route_sync_os_layer_win.cc. Called with the manager's lock held; no state of its own.
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "internal/runtime/format.h"

namespace velora {

bool RouteSyncManager::kernelRoute(const routeSyncPrefix& p, const std::vector<routeSyncOSRoute>& table,
                                   const routeSyncOSRoute& r) const {
  if (routeSyncIsHost(r.Prefix) && !routeSyncIsHost(p.prefix) && routeSyncContains(p.prefix, r.Prefix.addr) &&
      !r.Complex) {
    const std::string session = p.is4() ? state_->VPNIP : state_->VPNIPv6;
    const std::string address = FormatIP(routeSyncMasked(r.Prefix).addr);
    // IPv6 rows must match the session address here; for IPv4 the comparison is left to the
    // platform's kernelEndpointRow.
    if ((p.is4() || (!session.empty() && address == session)) && kernelEndpointRow(r, session, address)) return true;
  }
  return kernelBroadcast(p, table, r);
}

Error RouteSyncManager::preflight(const Ctx& ctx, const std::vector<routeSyncPrefix>& prefixes) {
  if (Error err = sameInterface(ctx)) return err;
  Result<std::vector<routeSyncInterface>> snapshot = interfaces();
  if (!snapshot.ok()) return snapshot.error();
  for (const routeSyncPrefix& p : prefixes) {
    if (!p.is4() && state_->VPNIPv6.empty()) return Error::New("IPv6 grant requires a negotiated IPv6 address");
    for (const IPAddr& guarded : protected_) {
      IPAddr a = guarded;
      // An IPv4-mapped address counts as IPv6 and would never match an IPv4 grant, since
      // routeSyncContains compares one family only.
      if (a.Is4In6()) a = *ParseIPv4Like(FormatIP(a));
      if (routeSyncContains(p.prefix, a)) {
        return Errorf("route %s would intercept protected VPN/control address %s", p.text, FormatIP(a));
      }
    }
    for (const routeSyncInterface& iface : *snapshot) {
      // The session's own address may lie inside a grant, so its adapter is no local network.
      if (iface.Name == state_->TUN) continue;
      for (const std::string& address : iface.Addresses) {
        std::optional<netaddr::IPPrefix> local = netaddr::ParseIPPrefix(address);
        if (!local) continue;
        local->addr.zone.clear();
        if (routeSyncOverlaps(routeSyncMasked(*local), p.prefix)) {
          return Errorf("route %s overlaps local network %s on %s", p.text, routeSyncPrefixText(*local), iface.Name);
        }
      }
    }
  }
  if (Error err = checkRules(ctx)) return err;
  Result<std::vector<routeSyncOSRoute>> table = routes(ctx);
  if (!table.ok()) return table.error();
  auto lookup = [&](const std::string& text) { return exactIn(ctx, *table, text); };
  routeSyncProofPredicate proof;
  // The hook is optional. Without it `proof` stays empty and excuses no row; if it fails, the
  // whole check fails.
  if (managedRouteProof) {
    Result<routeSyncProofPredicate> made = managedRouteProof(ctx, *table);
    if (!made.ok()) return made.error();
    proof = *made;
  }
  for (const routeSyncPrefix& p : prefixes) {
    const bool created = statusOf(p.text) == kRouteSyncCreated;
    for (const routeSyncOSRoute& r : *table) {
      // A default route overlaps every grant of its family but loses to any longer prefix, so it
      // is no conflict.
      if (r.Prefix.bits == 0 || !routeSyncOverlaps(r.Prefix, p.prefix)) continue;
      // A row at a prefix we created is read again by exact lookup before it is believed to be
      // ours. If it fails the ownership test, it has to pass the checks below like any foreign
      // row.
      if (created && routeSyncPrefixText(r.Prefix) == p.text) {
        Result<routeSyncOSRoute> mine = lookup(p.text);
        if (!mine.ok()) return mine.error();
        if (ownedRow(*mine)) continue;
      }
      if (kernelRoute(p, *table, r)) continue;
      if (proof && proof(r, p)) continue;
      return Errorf("route %s conflicts with existing OS route %s on %s", p.text, routeSyncPrefixText(r.Prefix), r.Device);
    }
    // The loop above sees only rows that exist, so a created route that vanished from the table is
    // caught here.
    if (created) {
      Result<routeSyncOSRoute> mine = lookup(p.text);
      if (!mine.ok()) return mine.error();
      if (!ownedRow(*mine)) return Errorf("owned route %s disappeared or changed; refusing to replace it", p.text);
    }
  }
  return {};
}

}  // namespace velora
