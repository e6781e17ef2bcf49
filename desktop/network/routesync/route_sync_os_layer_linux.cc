// RouteSyncManager's OS route layer on Linux: `ip` route commands and table reads in the
// main table, the ownership rule of a route this service added (its own protocol number,
// on-link, no source), the kernel's local rows of the adapter's address and the policy
// rule check. Called with the manager's lock held; no state of its own.
#include <initializer_list>

#include "desktop/network/routesync/route_sync_linux_tables.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

bool anyOf(const std::string& value, std::initializer_list<const char*> options) {
  for (const char* o : options) {
    if (value == o) return true;
  }
  return false;
}

}  // namespace

bool RouteSyncManager::owned(const routeSyncState& record, const routeSyncOSRoute& row) {
  if (!row.Exists || row.Device != record.TUN || row.Metric != record.Metric || row.Complex) return false;
  const bool v4 = row.Prefix.addr.is4;
  const bool scope = anyOf(row.Scope, {"link", "253"}) || (!v4 && anyOf(row.Scope, {"", "global", "0"}));
  return row.Protocol == kRouteSyncLinuxProtocol && row.Gateway.empty() && scope && row.PreferredSource.empty() &&
         anyOf(row.Table, {"", "main", "254"}) && anyOf(row.Type, {"", "unicast"});
}

gatewayCommand RouteSyncManager::routeCommand(const std::string& prefix, bool remove) const {
  return routeSyncLinuxRouteCommand(ipProgram, prefix, remove, state_->TUN, state_->Metric);
}

Result<routeSyncOSRoute> RouteSyncManager::exact(const Ctx& ctx, const std::string& prefix) {
  if (ctx->Done()) return ctx->Err();
  const std::string family = routeSyncLinuxFamily(prefix);
  CommandOutput out = runner->Run(ctx, routeSyncLinuxTableCommand(ipProgram, family, prefix));
  if (out.error) return out.error;
  Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncLinuxFamily(out.output, family);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return routeSyncOSRoute{};
  if (rows->size() == 1 && routeSyncPrefixText((*rows)[0].Prefix) == prefix) return (*rows)[0];
  return Errorf("ambiguous exact OS route for %s", prefix);
}

Result<routeSyncOSRoute> RouteSyncManager::exactIn(const Ctx& ctx, const std::vector<routeSyncOSRoute>&,
                                                   const std::string& prefix) {
  // A row read by prefix tells more than the full listing (scope, source, type).
  return exact(ctx, prefix);
}

Result<std::vector<routeSyncOSRoute>> RouteSyncManager::routes(const Ctx& ctx) {
  if (ctx->Done()) return ctx->Err();
  std::vector<routeSyncOSRoute> all;
  std::vector<std::string> families = {"-4"};
  if (!state_->VPNIPv6.empty()) families.push_back("-6");
  for (const std::string& family : families) {
    CommandOutput out = runner->Run(ctx, routeSyncLinuxTableCommand(ipProgram, family));
    if (out.error) return out.error;
    Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncLinuxFamily(out.output, family);
    if (!rows.ok()) return rows.error();
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

bool RouteSyncManager::kernelEndpointRow(const routeSyncOSRoute& r, const std::string& session,
                                         const std::string&) const {
  return r.Device == state_->TUN && r.Gateway.empty() && (r.PreferredSource.empty() || r.PreferredSource == session) &&
         anyOf(r.Protocol, {"kernel", "2"}) && anyOf(r.Type, {"", "unicast", "local"});
}

bool RouteSyncManager::kernelBroadcast(const routeSyncPrefix&, const std::vector<routeSyncOSRoute>&,
                                       const routeSyncOSRoute&) const {
  return false;  // only the Windows table lists a grant's broadcast row on the adapter
}

Error RouteSyncManager::checkRules(const Ctx& ctx) {
  auto rules = [&](const std::string& family) -> Error {
    CommandOutput out = runner->Run(ctx, routeSyncLinuxRulesCommand(ipProgram, family));
    if (out.error) return out.error;
    return validateRouteSyncLinuxFamilyRules(out.output, family == "-6");
  };
  if (!state_->VPNIPv6.empty()) {
    if (Error err = rules("-6")) return err;
  }
  return rules("-4");
}

}  // namespace velora
