// The network side of one client: which uplink carries its traffic, and the session's
// network state that later set-up steps (routes, restore, IPv6) extend. One per client.
//
// The configuration is shared with the client and not owned; calls that read it run on
// the set-up worker, the route monitor and the front end's call thread, and only read.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/foundation/config.h"
#include "desktop/network/ipv6guard/ipv6_guard.h"
#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"
#include "desktop/network/physical/physical_profile.h"
#include "desktop/network/physical/local_interfaces.h"
#include "desktop/network/physical/physical_selection.h"
#include "desktop/network/physical/route_ranges.h"
#include "desktop/network/state/network_powershell.h"
#include "internal/runtime/result.h"

namespace velora {

// Replaces the system readers (tests hand in an inventory and live adapters).
// Replacements for the IPv6 pieces of a manager (tests, other back ends); empty members
// use the system's.
struct NetworkManagerIPv6Seams {
  std::shared_ptr<windowsIPv6GuardBackend> windowsIPv6Backend;  // the persistent rule's backend
  std::string windowsIPv6StatePath;                              // the ownership file
  TransportGuardFactory transportGuard;                          // the scoped transport guard
  std::shared_ptr<IPv6RouteSystem> routeSystem;                  // IPv6 routes and addresses
  std::function<Result<std::vector<routeSyncInterface>>()> interfaces;
};

struct NetworkManagerHooks {
  std::function<Result<windowsPhysicalInventory>()> inventory;
  LocalAdapterLookup lookup;
  NetworkCommandHooks commands;  // the PowerShell runner of the interface query
};

// One entry of the adapter list shown to the user.
struct GUIPhysicalInterface {
  std::string Name;  // normalised GUID, the value stored in physical_interface
  std::string ServiceName;
  std::string IPAddress;
  std::string Gateway;
  bool Available = false;
  bool Automatic = false;
  friend bool operator==(const GUIPhysicalInterface&, const GUIPhysicalInterface&) = default;
};
nlohmann::json GUIPhysicalInterfaceToJSON(const GUIPhysicalInterface& entry);

// Sets the section's IPv6 bind source: the profile's IPv6 address, else (when there are
// upstreams or a policy feed) the first global IPv6 address of the profile's interface
// when that interface still has the profile's name; empty otherwise.
void preparePhysicalIPv6DNS(DnsProxyConfig& section, const std::vector<UpstreamConfig>& upstreams,
                            const PhysicalNetworkProfile& profile);

class NetworkManager {
 public:
  explicit NetworkManager(std::shared_ptr<Config> config, std::string tun_name = "", NetworkManagerHooks hooks = {});

  // The configured adapter's profile when `physical_interface` is set, else the automatic one.
  Result<PhysicalNetworkProfile> getWindowsPhysicalProfile() const;
  // The lowest-metric IPv4 default route's uplink (the IPv6-only profile without one).
  Result<PhysicalNetworkProfile> getWindowsAutomaticPhysicalProfile() const;
  // The adapter with `guid`: its IPv4 profile, or its IPv6-only profile when it has no
  // IPv4 default route.
  Result<PhysicalNetworkProfile> nativeWindowsSelectedPhysicalProfile(const std::string& excluded_name,
                                                                      const std::string& guid) const;
  // The current uplink for route users (the configured adapter's when one is chosen).
  Result<PhysicalNetworkProfile> managedPhysicalProfile() const { return getWindowsPhysicalProfile(); }
  // The IPv4 prefixes the tunnel must capture when split default routes cannot be used.
  Result<std::vector<std::string>> ipv4CapturePrefixes(const std::vector<std::string>& extra_targets) const;
  void setResolvedServerIP(std::string ip) { resolved_server_ip_ = std::move(ip); }

  // Every selectable adapter with its profile, sorted by name.
  Result<std::vector<GUIPhysicalInterface>> listWindowsPhysicalInterfaces() const;

  // With `physical_interface` and the DNS proxy on: pins the proxy's local upstreams to
  // the uplink (bind address and socket control in the session-only fields).
  Error bindSelectedPhysicalDNS(const PhysicalNetworkProfile& profile);

  // Rebuilds the local interface inventory from the first source that answers: the
  // native inventory, the PowerShell interface query, the connected-interface scan.
  Error detectLocalInterfaces();
  const std::vector<LocalInterface>& localInterfaces() const { return local_interfaces_; }
  const std::vector<std::string>& detectedNetworks() const { return detected_networks_; }
  Result<std::vector<LocalInterface>> nativeWindowsLocalInterfaces(const std::string& excluded_name) const;
  Result<std::vector<LocalInterface>> windowsLocalInterfacesCIM() const;
  Result<std::vector<LocalInterface>> windowsConnectedIPv4Interfaces() const;

  // The native-IPv6 leak guard, used while `manage_ipv6` is set and the tunnel carries
  // no IPv6 of its own: install it, check it still stands, remove what it owns.
  Error installWindowsIPv6Guard();
  Error checkWindowsIPv6Guard();
  Error recoverWindowsIPv6Guard();

  // ---- IPv6: tunnel routes and leak guards (network_manager_ipv6*.cc) ----
  // The ownership record of the persistent guard; none when there is no file.
  Result<std::optional<windowsIPv6GuardState>> loadWindowsIPv6Guard() const;
  // Removes the owned persistent rule; the caller holds ipv6GuardLock().
  Error recoverWindowsPersistentIPv6GuardLocked();
  // The SSTP connection's own IPv6 ends (set when the transport runs over IPv6 and the
  // tunnel has no IPv6), whether PPP negotiated IPv6, and the tunnel's IPv6 routes.
  std::shared_ptr<const legacyIPv6Transport> legacyTransport() const { return legacyTransport_.load(); }
  void setLegacyTransport(std::shared_ptr<const legacyIPv6Transport> t) { legacyTransport_.store(std::move(t)); }
  bool dualStack() const { return dualStack_.load(); }
  void setDualStack(bool on) { dualStack_.store(on); }
  std::shared_ptr<desktopIPv6Routes> ipv6Routes() const { return ipv6Routes_.load(); }
  void clearIPv6Routes() { ipv6Routes_.store(nullptr); }
  // Routes all IPv6 outside the server, `extra_addresses`, the exclude routes and the
  // protected local networks into the adapter, verifies them, then removes the leak
  // guards. `adapter_ipv6` is the adapter's configured address, `server_address` the
  // SSTP server's.
  Error installIPv6Routes(const Ctx& ctx, const std::string& adapter, const std::string& adapter_ipv6,
                          const std::string& server_address, const std::vector<std::string>& extra_addresses);
  // The route monitor's IPv6 step: the adapter still has its index, is up and holds its
  // address, and every capture route stands (re-added when `repair`).
  Error verifyIPv6Capture(const Ctx& ctx, bool repair);
  NetworkManagerIPv6Seams ipv6Seams;

  const std::shared_ptr<Config>& config() const { return config_; }
  const std::string& tunName() const { return tun_name_; }
  void setTunName(std::string name) { tun_name_ = std::move(name); }

 private:
  Result<windowsPhysicalInventory> Inventory() const;
  Result<windowsLocalAdapter> Lookup(int64_t index) const;
  Result<PhysicalNetworkProfile> windowsManualDualStackProfile(const std::string& excluded_name,
                                                               const std::string& guid,
                                                               const windowsPhysicalInventory& inventory) const;

  std::shared_ptr<Config> config_;
  std::string tun_name_;
  NetworkManagerHooks hooks_;
  std::string resolved_server_ip_;
  std::vector<LocalInterface> local_interfaces_;
  std::vector<std::string> detected_networks_;

  // ---- IPv6: tunnel routes and leak guards ----
  IPv6GuardParts ipv6GuardParts(windowsIPv6GuardBackend* backend);
  std::shared_ptr<windowsIPv6GuardBackend> ipv6GuardBackend() const;
  std::shared_ptr<IPv6RouteSystem> ipv6RouteSystem() const;
  Result<std::vector<routeSyncInterface>> ipv6Interfaces() const;
  std::atomic<std::shared_ptr<const legacyIPv6Transport>> legacyTransport_;
  std::atomic<bool> dualStack_{false};
  std::atomic<std::shared_ptr<desktopIPv6Routes>> ipv6Routes_;
  std::shared_ptr<legacyTransportGuard> windowsScopedIPv6Guard_;  // only under ipv6GuardLock()
};

}  // namespace velora
