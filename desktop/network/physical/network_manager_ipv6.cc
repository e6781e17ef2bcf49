// The tunnel's IPv6 routes of a manager: installed once PPP negotiated IPv6, checked by
// the route monitor and the route check.
#include "desktop/network/ipv6routes/ipv6_route_targets.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/network_manager.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

constexpr auto kIPv6CaptureCheckLimit = std::chrono::seconds(15);

}  // namespace

std::shared_ptr<IPv6RouteSystem> NetworkManager::ipv6RouteSystem() const {
  // A fresh one per use: its netlink socket belongs to the caller's network namespace.
  return ipv6Seams.routeSystem ? ipv6Seams.routeSystem : platformIPv6RouteSystem();
}

Result<std::vector<routeSyncInterface>> NetworkManager::ipv6Interfaces() const {
  return ipv6Seams.interfaces ? ipv6Seams.interfaces() : inspectRouteSyncInterfaces();
}

Result<connectedRouteInterface> NetworkManager::ipv6ConnectedInterface(const Ctx& ctx, const std::string& name) const {
  if (!ipv6Seams.interfaces && !ipv6Seams.routeSystem) return readConnectedRouteInterface(name);
  // Injected tables stand for the system: the adapter from the interface list, its
  // addresses from the route system.
  auto interfaces = ipv6Interfaces();
  if (!interfaces.ok()) return interfaces.error();
  auto addresses = ipv6RouteSystem()->Addresses(ctx);
  if (!addresses.ok()) return addresses.error();
  for (const routeSyncInterface& i : *interfaces) {
    if (i.Name != name) continue;
    std::vector<std::string> prefixes;
    for (const ipv6InterfaceAddress& a : *addresses) {
      if (a.IfIndex == i.Index) prefixes.push_back(a.Prefix);
    }
    return connectedRouteInterfaceOf(windowsLocalAdapter{i.Index, 0, 0, "", i.Name, i.Up, false}, prefixes);
  }
  return Errorf("interface %s is unavailable", name);
}

Error NetworkManager::installIPv6Routes(const Ctx& ctx, const std::string& adapter, const std::string& adapter_ipv6,
                                        const std::string& server_address,
                                        const std::vector<std::string>& extra_addresses) {
  std::vector<std::string> addresses = extra_addresses;
  addresses.push_back(server_address);
  std::vector<std::string> targets = config_->ExcludeRoutes;
  auto system = ipv6RouteSystem();
  auto interfaces = ipv6Interfaces();
  if (!interfaces.ok()) return interfaces.error();
  if (config_->ProtectLocalNetwork) {
    targets.insert(targets.end(), config_->LocalNetworks.begin(), config_->LocalNetworks.end());
    if (config_->AutoDetectLocal) {
      auto v6 = system->Addresses(ctx);
      if (!v6.ok()) return v6.error();
      for (const routeSyncInterface& i : *interfaces) {
        if (!i.Up || i.Name == adapter) continue;
        for (const ipv6InterfaceAddress& a : *v6) {
          if (a.IfIndex != i.Index) continue;
          auto [prefix, is_v6] = ipv6RoutePrefix(a.Prefix);
          auto ip = ParseIP(a.Prefix.substr(0, a.Prefix.find('/')));
          if (is_v6 && ip && IsGlobalUnicast(*ip)) targets.push_back(prefix);
        }
      }
    }
  }
  auto prefixes = tunnelIPv6Prefixes(targets, addresses);
  if (!prefixes.ok()) return prefixes.error();

  const routeSyncInterface* found = nullptr;
  for (const routeSyncInterface& i : *interfaces) {
    if (i.Name == adapter) found = &i;
  }
  if (!found) return Errorf("IPv6 tunnel interface %s is unavailable", adapter);
  auto routes = std::make_shared<desktopIPv6Routes>(
      adapter, adapter_ipv6, found->Index, std::set<std::string>(prefixes->begin(), prefixes->end()),
      static_cast<int>(config_->RouteMetric), system);
  if (Error err = routes->add(ctx, *prefixes)) return err;
  if (Error err = routes->verify(ctx, false)) return err;
  ipv6Routes_.store(routes);
  return recoverWindowsIPv6Guard();  // the tunnel now carries IPv6: no guard may stand
}

Error NetworkManager::verifyIPv6Capture(const Ctx& ctx, bool repair) {
  std::shared_ptr<desktopIPv6Routes> routes = ipv6Routes();
  if (!routes) return Error();
  Ctx limited = Context::WithTimeout(ctx, kIPv6CaptureCheckLimit);
  const Error changed = Error::New("IPv6 tunnel interface or address changed");
  const auto want = ParseIP(routes->address());
  auto intact = [&] {
    auto adapter = ipv6ConnectedInterface(limited, routes->device());
    if (!adapter.ok() || adapter->Interface.Index != routes->ifIndex() || !adapter->Interface.Up) return false;
    for (const std::string& address : adapter->Addresses) {
      auto ip = ParseIP(address);
      if (ip && want && !ip->is4 && ip->bytes == want->bytes) return true;
    }
    return false;
  };
  if (!intact()) return changed;
  Error err = routes->verify(limited, repair);
  // An adapter that went down during the check fails the repair (the network is down):
  // the cause is the adapter, not the routes. A check out of time keeps its own error.
  if (err && !limited->Done() && !intact()) return changed;
  return err;
}

}  // namespace velora
