/*
 * Validates route listings and converts them to routeSyncOSRoute rows, with the system access
 * passed in as callbacks. The native path maps adapters by interface index, finds each route's
 * adapter, compares LUID and GUID with a live identity, and then builds the row. The hybrid path
 * runs the active listing before the persistent one and joins them once both have passed the store
 * check. Either path returns its first error in place of rows, so a caller never gets a partial
 * table.
 */
#include "desktop/network/routesync/route_sync_windows_native.h"

#include <map>

#include "desktop/network/routes/route_spec.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {

Result<std::vector<routeSyncOSRoute>> routeSyncWindowsNativeRows(const Ctx& ctx,
                                                                 const std::vector<routeSyncNativeAdapter>& adapters,
                                                                 const std::vector<windowsOwnedRoute>& routes,
                                                                 const routeSyncNativeIdentity& identity) {
  if (Error err = ctx->Err()) return err;
  // Holds pointers into `adapters`, so the map must not outlive that argument.
  std::map<int64_t, const routeSyncNativeAdapter*> byIndex;
  for (const routeSyncNativeAdapter& a : adapters) {
    // Dropped before the duplicate test, so several adapters with index 0 do not count as
    // ambiguous.
    if (a.index <= 0) continue;
    if (!byIndex.emplace(a.index, &a).second) return Error::New("ambiguous Windows native route adapter index");
  }
  // Identities fetched so far: fifty routes on interface 7 cost one lookup and are all judged
  // against the same answer.
  std::map<int64_t, routeSyncNativeInterface> seen;
  std::vector<routeSyncOSRoute> rows;
  rows.reserve(routes.size());
  for (const windowsOwnedRoute& route : routes) {
    if (Error err = ctx->Err()) return err;
    const int64_t index = route.Spec.InterfaceIndex;
    auto adapter = byIndex.find(index);
    if (adapter == byIndex.end() || !routeSyncWindowsInventoryAlias(adapter->second->alias)) {
      return Error::New("Windows native route adapter is absent or invalid");
    }
    auto known = seen.find(index);
    if (known == seen.end()) {
      Result<routeSyncNativeInterface> live = identity(index);
      if (!live.ok()) return live.error();
      known = seen.emplace(index, *live).first;
    }
    // An index can pass to another interface. LUID 77 in the inventory and 78 now means the alias
    // belongs to a different adapter than the route.
    if (known->second.luid != adapter->second->luid) {
      return Error::New("Windows native route adapter identity changed after inventory");
    }
    if (route.InterfaceGUID != known->second.guid || route.PolicyStore != "ActiveStore") {
      return Error::New("Windows native route identity or store changed");
    }
    Result<std::string> prefix = windowsRoutePrefix(route.Spec);
    if (!prefix.ok()) return prefix.error();
    std::optional<netaddr::IPPrefix> parsed = netaddr::ParseIPPrefix(*prefix);
    if (!parsed) return Errorf("invalid native Windows route prefix %q", *prefix);
    routeSyncOSRoute row;
    row.Exists = true;
    row.Prefix = *parsed;
    row.Device = adapter->second->alias;
    row.IfIndex = index;
    row.Gateway = route.Spec.Gateway;
    row.Metric = static_cast<uint32_t>(route.Spec.Metric);
    row.Protocol = route.Protocol;
    row.Table = "ActiveStore";
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<routeSyncOSRoute>> routeSyncWindowsHybridRoutes(const Ctx& ctx, const routeSyncRouteListing& active,
                                                                   const routeSyncRouteListing& persistent) {
  if (Error err = ctx->Err()) return err;
  Result<std::vector<routeSyncOSRoute>> live = active(ctx);
  if (!live.ok()) return live.error();
  // Tested again after each listing, so a cancellation during one is reported even when that
  // listing returned rows.
  if (Error err = ctx->Err()) return err;
  Result<std::vector<routeSyncOSRoute>> kept = persistent(ctx);
  if (!kept.ok()) return kept.error();
  if (Error err = ctx->Err()) return err;
  for (const auto& [rows, store] : {std::pair{&*live, "ActiveStore"}, std::pair{&*kept, "PersistentStore"}}) {
    for (const routeSyncOSRoute& r : *rows) {
      if (!r.Exists || r.Table != store) {
        return Errorf("Windows %s inventory returned another store or an absent route", store);
      }
    }
  }
  std::vector<routeSyncOSRoute> all = std::move(*live);
  // A route held by both stores stays as two rows, told apart by Table.
  all.insert(all.end(), kept->begin(), kept->end());
  return all;
}

}  // namespace velora
