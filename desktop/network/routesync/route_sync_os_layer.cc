// The OS route layer of RouteSyncManager: route commands, the ownership test, single-row
// lookups, the table read and the pre-flight conflict check, per platform. Called with
// the manager's lock held; no state of its own.
#include <algorithm>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_darwin_tables.h"
#include "desktop/network/routesync/route_sync_linux_tables.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "desktop/network/routesync/route_sync_windows_backend.h"
#include "desktop/network/routesync/route_sync_windows_native.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

bool anyOf(const std::string& value, std::initializer_list<const char*> options) {
  for (const char* o : options) {
    if (value == o) return true;
  }
  return false;
}

std::string rowAddress(const routeSyncOSRoute& r) { return FormatIP(routeSyncMasked(r.Prefix).addr); }


}  // namespace

bool RouteSyncManager::owned(const std::string& platform, const routeSyncState& record, const routeSyncOSRoute& row) {
  if (!row.Exists || row.Device != record.TUN || row.Metric != record.Metric || row.Complex) return false;
  const bool v4 = row.Prefix.addr.is4;
  if (platform == "windows") {
    return row.IfIndex == record.IfIndex && row.Gateway == (v4 ? "0.0.0.0" : "::") && row.Protocol == "NetMgmt" &&
           row.Table == "ActiveStore";
  }
  if (platform == "linux") {
    const bool scope = anyOf(row.Scope, {"link", "253"}) || (!v4 && anyOf(row.Scope, {"", "global", "0"}));
    return row.Protocol == kRouteSyncLinuxProtocol && row.Gateway.empty() && scope && row.PreferredSource.empty() &&
           anyOf(row.Table, {"", "main", "254"}) && anyOf(row.Type, {"", "unicast"});
  }
  const std::vector<std::string> flags = routeSyncDarwinFlagList(row.Flags);
  std::vector<const char*> allowed = {"UP", "DONE", "PROTO1", "PROTO2", "STATIC", "CLONING", "PRCLONING"};
  if (routeSyncIsHost(row.Prefix)) allowed.push_back("HOST");
  for (const std::string& f : flags) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return f == a; })) return false;
  }
  for (const char* need : {"UP", "STATIC", "PROTO1", "PROTO2"}) {
    if (std::find(flags.begin(), flags.end(), need) == flags.end()) return false;
  }
  return true;
}

gatewayCommand RouteSyncManager::routeCommand(const std::string& prefix, bool remove) const {
  if (platform == "windows") return routeSyncWindowsMutation(*state_, prefix, remove);
  if (platform == "darwin") return routeSyncDarwinRouteCommand(prefix, remove, state_->TUN, state_->Metric);
  return routeSyncLinuxRouteCommand(ipProgram, prefix, remove, state_->TUN, state_->Metric);
}

Result<routeSyncOSRoute> routeSyncWindowsExactFromInventory(const std::vector<routeSyncOSRoute>& rows,
                                                            const std::string& prefix) {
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

Result<routeSyncOSRoute> RouteSyncManager::exact(const Ctx& ctx, const std::string& prefix) {
  if (ctx->Done()) return ctx->Err();
  if (platform == "windows") {
    Result<std::vector<routeSyncOSRoute>> table = routes(ctx);
    if (!table.ok()) return table.error();
    return routeSyncWindowsExactFromInventory(*table, prefix);
  }
  if (platform == "linux") {
    const std::string family = routeSyncLinuxFamily(prefix);
    CommandOutput out = runner->Run(ctx, routeSyncLinuxTableCommand(ipProgram, family, prefix));
    if (out.error) return out.error;
    Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncLinuxFamily(out.output, family);
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return routeSyncOSRoute{};
    if (rows->size() == 1 && routeSyncPrefixText((*rows)[0].Prefix) == prefix) return (*rows)[0];
    return Errorf("ambiguous exact OS route for %s", prefix);
  }
  Result<std::vector<routeSyncOSRoute>> table = routes(ctx);
  if (!table.ok()) return table.error();
  const auto count = std::count_if(table->begin(), table->end(),
                                   [&](const routeSyncOSRoute& r) { return routeSyncPrefixText(r.Prefix) == prefix; });
  if (count == 0) return routeSyncOSRoute{};
  if (count > 1) return Errorf("ambiguous scoped OS route for %s", prefix);
  const std::vector<std::string> args = routeSyncDarwinArgs("get", prefix);
  CommandOutput out = runner->Run(ctx, gatewayCommand{kRouteSyncDarwinRouteProgram, args, ""});
  if (out.error) return out.error;
  return parseRouteSyncDarwinExact(out.output, prefix);
}

Result<std::vector<routeSyncOSRoute>> RouteSyncManager::routes(const Ctx& ctx) {
  if (ctx->Done()) return ctx->Err();
  if (platform == "windows") {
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
  std::vector<routeSyncOSRoute> all;
  std::vector<std::string> families = {"-4"};
  if (!state_->VPNIPv6.empty()) families.push_back("-6");
  for (const std::string& family : families) {
    if (platform == "linux") {
      CommandOutput out = runner->Run(ctx, routeSyncLinuxTableCommand(ipProgram, family));
      if (out.error) return out.error;
      Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncLinuxFamily(out.output, family);
      if (!rows.ok()) return rows.error();
      all.insert(all.end(), rows->begin(), rows->end());
      continue;
    }
    const bool v6 = family == "-6";
    CommandOutput out = runner->Run(ctx, routeSyncDarwinTableCommand(v6));
    if (out.error) return out.error;
    Result<std::vector<routeSyncOSRoute>> rows = parseRouteSyncDarwinRoutes(out.output);
    if (!rows.ok()) return rows.error();
    for (routeSyncOSRoute& r : *rows) {
      if (v6 && r.Prefix.bits == 0) r.Prefix = *netaddr::ParseIPPrefix("::/0");
      all.push_back(std::move(r));
    }
  }
  return all;
}

bool RouteSyncManager::kernelEndpoint(const routeSyncPrefix& p, const routeSyncOSRoute& r) const {
  if (!routeSyncIsHost(r.Prefix) || routeSyncIsHost(p.prefix) || !routeSyncContains(p.prefix, r.Prefix.addr) ||
      r.Complex) {
    return false;
  }
  const std::string session = p.is4() ? state_->VPNIP : state_->VPNIPv6;
  const std::string address = rowAddress(r);
  if (!p.is4() && (session.empty() || address != session)) return false;
  const bool v4 = r.Prefix.addr.is4;
  if (platform == "windows") {
    return r.Device == state_->TUN && r.IfIndex == state_->IfIndex && r.Gateway == (v4 ? "0.0.0.0" : "::") &&
           r.Protocol == "Local" && r.Table == "ActiveStore" && address == session;
  }
  if (platform == "linux") {
    return r.Device == state_->TUN && r.Gateway.empty() && (r.PreferredSource.empty() || r.PreferredSource == session) &&
           anyOf(r.Protocol, {"kernel", "2"}) && anyOf(r.Type, {"", "unicast", "local"});
  }
  const bool link = r.Gateway.rfind("link#", 0) == 0;
  if (r.Device == "lo0" && address == session) {
    const bool flags = r.Flags == "UHS" || (!p.is4() && r.Flags == "UHL");
    return flags && (r.Gateway == session || (!p.is4() && link));
  }
  return r.Device == state_->TUN && r.Flags == "UH" && (r.Gateway == session || link);
}

bool RouteSyncManager::windowsKernelBroadcast(const routeSyncPrefix& p, const std::vector<routeSyncOSRoute>& table,
                                              const routeSyncOSRoute& r) const {
  if (platform != "windows" || !p.is4() || p.prefix.bits < 1 || p.prefix.bits > 30) return false;
  if (!r.Exists || !r.Prefix.addr.is4 || r.Prefix.bits != 32 || r.Complex || r.Device != state_->TUN ||
      r.IfIndex != state_->IfIndex || r.Table != "ActiveStore" || r.Protocol != "Local" || r.Gateway != "0.0.0.0") {
    return false;
  }
  if (statusOf(p.text) != kRouteSyncCreated) return false;
  IPAddr broadcast = p.prefix.addr;
  for (int bit = p.prefix.bits; bit < 32; ++bit) broadcast.bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  if (FormatIP(broadcast) != rowAddress(r)) return false;
  int same = 0;
  bool owns = false;
  for (const routeSyncOSRoute& row : table) {
    if (routeSyncPrefixText(row.Prefix) != p.text) continue;
    ++same;
    owns = ownedRow(row);
  }
  return same == 1 && owns;
}

Error RouteSyncManager::preflight(const Ctx& ctx, const std::vector<routeSyncPrefix>& prefixes) {
  if (Error err = sameInterface(ctx)) return err;
  Result<std::vector<routeSyncInterface>> snapshot = interfaces();
  if (!snapshot.ok()) return snapshot.error();
  for (const routeSyncPrefix& p : prefixes) {
    if (!p.is4() && state_->VPNIPv6.empty()) return Error::New("IPv6 grant requires a negotiated IPv6 address");
    for (const IPAddr& guarded : protected_) {
      IPAddr a = guarded;
      if (a.Is4In6()) a = *ParseIPv4Like(FormatIP(a));
      if (routeSyncContains(p.prefix, a)) {
        return Errorf("route %s would intercept protected VPN/control address %s", p.text, FormatIP(a));
      }
    }
    for (const routeSyncInterface& iface : *snapshot) {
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
  if (platform == "linux") {
    auto rules = [&](const std::string& family) -> Error {
      CommandOutput out = runner->Run(ctx, routeSyncLinuxRulesCommand(ipProgram, family));
      if (out.error) return out.error;
      return validateRouteSyncLinuxFamilyRules(out.output, family == "-6");
    };
    if (!state_->VPNIPv6.empty()) {
      if (Error err = rules("-6")) return err;
    }
    if (Error err = rules("-4")) return err;
  }
  Result<std::vector<routeSyncOSRoute>> table = routes(ctx);
  if (!table.ok()) return table.error();
  auto lookup = [&](const std::string& text) -> Result<routeSyncOSRoute> {
    if (platform == "windows") return routeSyncWindowsExactFromInventory(*table, text);
    return exact(ctx, text);
  };
  routeSyncProofPredicate proof;
  if (managedRouteProof) {
    Result<routeSyncProofPredicate> made = managedRouteProof(ctx, *table);
    if (!made.ok()) return made.error();
    proof = *made;
  }
  for (const routeSyncPrefix& p : prefixes) {
    const bool created = statusOf(p.text) == kRouteSyncCreated;
    for (const routeSyncOSRoute& r : *table) {
      if (r.Prefix.bits == 0 || !routeSyncOverlaps(r.Prefix, p.prefix)) continue;
      if (created && routeSyncPrefixText(r.Prefix) == p.text) {
        Result<routeSyncOSRoute> mine = lookup(p.text);
        if (!mine.ok()) return mine.error();
        if (ownedRow(*mine)) continue;
      }
      if (kernelEndpoint(p, r) || windowsKernelBroadcast(p, *table, r)) continue;
      if (proof && proof(r, p)) continue;
      if (platform == "darwin") {
        Result<bool> clone = routeSyncDarwinKernelClone(
            p, r, *table, statusOf(p.text), state_->TUN, state_->Metric,
            [&](const std::string& text) { return exact(ctx, text); },
            [&](const gatewayCommand& command) { return runner->Run(ctx, command); },
            [&](const routeSyncOSRoute& row) { return ownedRow(row); });
        if (!clone.ok()) return clone.error();
        if (*clone) continue;
      }
      return Errorf("route %s conflicts with existing OS route %s on %s", p.text, routeSyncPrefixText(r.Prefix), r.Device);
    }
    if (created) {
      Result<routeSyncOSRoute> mine = lookup(p.text);
      if (!mine.ok()) return mine.error();
      if (!ownedRow(*mine)) return Errorf("owned route %s disappeared or changed; refusing to replace it", p.text);
    }
  }
  return {};
}

}  // namespace velora
