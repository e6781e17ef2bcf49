// The native-IPv6 leak guard of a manager: the persistent block rule over an IPv4
// transport, the scoped transport guard over an IPv6 one. Every operation holds the
// process-wide guard lock for its whole run.
#include "desktop/network/ipv6guard/ipv6_guard_platform.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/foundation/os/state_store.h"

namespace velora {
namespace {

// The system readers of the transport guard: interfaces with their IPv6 addresses, and
// the IPv6 route rows.
TransportGuardSystem TransportSystem(std::function<Result<std::vector<routeSyncInterface>>()> interfaces,
                                     std::shared_ptr<IPv6RouteSystem> routes) {
  TransportGuardSystem system;
  // Captured by value: the guard that receives these readers may call them after this function has
  // returned. Each call lists the interfaces and addresses afresh.
  system.interfaces = [interfaces, routes]() -> Result<std::vector<TransportInterfaceRow>> {
    auto listed = interfaces();
    if (!listed.ok()) return listed.error();
    auto addresses = routes->Addresses(Context::Background());
    if (!addresses.ok()) return addresses.error();
    std::vector<TransportInterfaceRow> rows;
    for (const routeSyncInterface& i : *listed) {
      // The row starts with the addresses of the interface list, then gains the IPv6 ones by
      // index. Down interfaces stay in, marked by Up, so the reader has to test that flag.
      TransportInterfaceRow row{i.Name, i.Index, i.Up, i.Addresses};
      for (const ipv6InterfaceAddress& a : *addresses) {
        if (a.IfIndex == i.Index) row.Addresses.push_back(a.Prefix);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  };
  system.ipv6Routes = [routes]() -> Result<std::vector<TransportRouteRow>> {
    auto listed = routes->List(Context::Background());
    if (!listed.ok()) return listed.error();
    std::vector<TransportRouteRow> rows;
    for (const ipv6OSRoute& r : *listed) {
      // Rows of another store are dropped, so the guard judges only routes in force now.
      if (r.Table == "ActiveStore") rows.push_back({static_cast<uint64_t>(r.IfIndex), r.Prefix, r.Gateway});
    }
    return rows;
  };
  return system;
}

}  // namespace

std::shared_ptr<windowsIPv6GuardBackend> NetworkManager::ipv6GuardBackend() const {
  if (ipv6Seams.windowsIPv6Backend) return ipv6Seams.windowsIPv6Backend;
  return newPlatformIPv6GuardBackend(hooks_.commands);  // a fresh one for every use
}

IPv6GuardParts NetworkManager::ipv6GuardParts(windowsIPv6GuardBackend* backend) {
  IPv6GuardParts parts;
  // A raw pointer: the caller keeps its shared_ptr alive until the guard call returns.
  parts.backend = backend;
  parts.statePath =
      ipv6Seams.windowsIPv6StatePath.empty() ? networkStatePath(kWindowsIPv6GuardFile) : ipv6Seams.windowsIPv6StatePath;
  // Chooses the guard: null means the persistent rule, set means the scoped one. This snapshot
  // holds even if setLegacyTransport runs meanwhile.
  parts.transport = legacyTransport();
  // The slot's address, not a copy, so an install can fill it and a recovery can empty it. Hence
  // the need for ipv6GuardLock() around every use of the parts.
  parts.scoped = &windowsScopedIPv6Guard_;
  if (ipv6Seams.transportGuard) {
    parts.newTransportGuard = ipv6Seams.transportGuard;
  } else {
    // The reader holds `this`, so the factory and guards made from it must not call it after the
    // manager is gone.
    TransportGuardSystem system = TransportSystem([this] { return ipv6Interfaces(); }, ipv6RouteSystem());
    parts.newTransportGuard = [system](const legacyIPv6Transport& transport) {
      return newWindowsIPv6TransportGuard(transport, system);
    };
  }
  return parts;
}

Result<std::optional<windowsIPv6GuardState>> NetworkManager::loadWindowsIPv6Guard() const {
  // Must resolve to the same path as ipv6GuardParts, or this would miss the record an install
  // wrote.
  return readWindowsIPv6GuardState(
      ipv6Seams.windowsIPv6StatePath.empty() ? networkStatePath(kWindowsIPv6GuardFile) : ipv6Seams.windowsIPv6StatePath);
}

Error NetworkManager::installWindowsIPv6Guard() {
  std::lock_guard<std::mutex> lock(ipv6GuardLock());
  auto backend = ipv6GuardBackend();
  return installIPv6GuardLocked(ipv6GuardParts(backend.get()));
}

Error NetworkManager::checkWindowsIPv6Guard() {
  std::lock_guard<std::mutex> lock(ipv6GuardLock());
  auto backend = ipv6GuardBackend();
  return checkIPv6GuardLocked(ipv6GuardParts(backend.get()));
}

// installIPv6Routes ends with this call. The lock is a plain std::mutex, so a caller already
// holding it must not come here.
Error NetworkManager::recoverWindowsIPv6Guard() {
  std::lock_guard<std::mutex> lock(ipv6GuardLock());
  auto backend = ipv6GuardBackend();
  return recoverIPv6GuardLocked(ipv6GuardParts(backend.get()));
}

// Takes no lock itself, since locking the non-recursive mutex twice on one thread is undefined.
Error NetworkManager::recoverWindowsPersistentIPv6GuardLocked() {
  auto backend = ipv6GuardBackend();
  return recoverPersistentIPv6GuardLocked(ipv6GuardParts(backend.get()));
}

}  // namespace velora
