// RouteSyncManager's OS route layer on Windows: the guarded PowerShell mutations, the
// listings of the active and persistent stores (the active IPv4 store read natively with
// the system's own runners), the ownership rule of a route this service added (on-link,
// protocol NetMgmt, active store) and the kernel's local rows of the adapter. Called with
// the manager's lock held; no state of its own.
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"
#include "desktop/network/routesync/route_sync_windows_native.h"
#include "internal/runtime/format.h"

namespace velora {

bool RouteSyncManager::owned(const routeSyncState& record, const routeSyncOSRoute& row) {
  return routeSyncWindowsOwnedRow(record, row);
}

gatewayCommand RouteSyncManager::routeCommand(const std::string& prefix, bool remove) const {
  return routeSyncWindowsMutation(*state_, prefix, remove);
}

namespace {

// The row of `prefix` in a route inventory; none for no row, an error for two or more (the
// same prefix in the active and the persistent store).
Result<routeSyncOSRoute> exactFromInventory(const std::vector<routeSyncOSRoute>& rows, const std::string& prefix) {
  routeSyncOSRoute found;
  int count = 0;
  for (const routeSyncOSRoute& r : rows) {
    if (routeSyncPrefixText(r.Prefix) != prefix) continue;
    found = r;
    ++count;
  }
  if (count > 1) return Errorf("ambiguous Windows active/persistent route for %s", prefix);
  return found;
}

}  // namespace

Result<routeSyncOSRoute> RouteSyncManager::exact(const Ctx& ctx, const std::string& prefix) {
  if (ctx->Done()) return ctx->Err();
  Result<std::vector<routeSyncOSRoute>> table = routes(ctx);
  if (!table.ok()) return table.error();
  return exactFromInventory(*table, prefix);
}

Result<routeSyncOSRoute> RouteSyncManager::exactIn(const Ctx&, const std::vector<routeSyncOSRoute>& table,
                                                   const std::string& prefix) {
  return exactFromInventory(table, prefix);
}

Result<std::vector<routeSyncOSRoute>> RouteSyncManager::routes(const Ctx& ctx) {
  if (ctx->Done()) return ctx->Err();
  // Both stores through PowerShell (the IPv6 listing when the session has IPv6); with
  // the system's own runners the active IPv4 store is read natively instead.
  std::vector<routeSyncOSRoute> all;
  if (nativeListing()) {
    Result<std::vector<routeSyncOSRoute>> rows = routeSyncWindowsHybridRoutes(
        ctx, nativeWindowsRouteSyncActiveRoutes, [this](const Ctx& c) -> Result<std::vector<routeSyncOSRoute>> {
          CommandOutput out = runner->Run(c, routeSyncWindowsPersistentListing());
          if (out.error) return out.error;
          return parseRouteSyncWindowsRoutes(out.output);
        });
    if (!rows.ok()) return rows.error();
    all = std::move(*rows);
  }
  for (const bool v6 : {false, true}) {
    if (!v6 && nativeListing()) continue;
    if (v6 && state_->VPNIPv6.empty()) break;
    CommandOutput out = runner->Run(ctx, routeSyncWindowsTwoStoreListing(v6));
    if (out.error) return out.error;
    Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncWindowsRoutes(out.output);
    if (!rows.ok()) return rows.error();
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

bool RouteSyncManager::kernelEndpointRow(const routeSyncOSRoute& r, const std::string& session,
                                         const std::string& address) const {
  const bool v4 = r.Prefix.addr.is4;
  return r.Device == state_->TUN && r.IfIndex == state_->IfIndex && r.Gateway == (v4 ? "0.0.0.0" : "::") &&
         r.Protocol == "Local" && r.Table == "ActiveStore" && address == session;
}

// The subnet broadcast row Windows adds on the adapter for a route of ours (a /1 to /30).
bool RouteSyncManager::kernelBroadcast(const routeSyncPrefix& p, const std::vector<routeSyncOSRoute>& table,
                                       const routeSyncOSRoute& r) const {
  if (!p.is4() || p.prefix.bits < 1 || p.prefix.bits > 30) return false;
  if (!r.Exists || !r.Prefix.addr.is4 || r.Prefix.bits != 32 || r.Complex || r.Device != state_->TUN ||
      r.IfIndex != state_->IfIndex || r.Table != "ActiveStore" || r.Protocol != "Local" || r.Gateway != "0.0.0.0") {
    return false;
  }
  if (statusOf(p.text) != kRouteSyncCreated) return false;
  IPAddr broadcast = p.prefix.addr;
  for (int bit = p.prefix.bits; bit < 32; ++bit) broadcast.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  if (FormatIP(broadcast) != FormatIP(routeSyncMasked(r.Prefix).addr)) return false;
  int same = 0;
  bool owns = false;
  for (const routeSyncOSRoute& row : table) {
    if (routeSyncPrefixText(row.Prefix) != p.text) continue;
    ++same;
    owns = ownedRow(row);
  }
  return same == 1 && owns;
}

Error RouteSyncManager::checkRules(const Ctx&) { return {}; }  // Windows has no policy rules to check

}  // namespace velora
