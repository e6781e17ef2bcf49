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
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/network/adapterdns/adapter_dns.h"
#include "desktop/foundation/config.h"
#include "desktop/network/ipv6guard/ipv6_guard.h"
#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"
#include "desktop/network/physical/physical_profile.h"
#include "desktop/network/physical/local_interfaces.h"
#include "desktop/network/physical/physical_selection.h"
#include "desktop/network/physical/route_ranges.h"
#include "desktop/network/routes/route_backend.h"
#include "desktop/network/routes/route_journal_state.h"
#include "desktop/network/routes/route_spec.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/network/state/network_powershell.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

struct windowsRouteJournal;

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
  // The owned-route backend and journal file (the native backend and the state folder's
  // journal when unset). Not owned; must outlive the manager.
  windowsOwnedRouteBackend* route_backend = nullptr;
  std::string route_journal_path;
  // The system DNS backend and the owned-DNS journal file (the platform's resolver
  // configuration and the state folder's journal when unset). Not owned.
  AdapterDns* adapter_dns = nullptr;
  std::string dns_journal_path;
  // Whether this process may change routes (Windows: an elevated token; Linux:
  // CAP_NET_ADMIN).
  std::function<bool()> elevated;
  // The server name's addresses in answer order, within `limit`.
  std::function<Result<std::vector<std::string>>(const std::string& host, Clock::duration limit)> lookup_host;
  // Replaces the default-gateway read.
  std::function<Result<std::string>()> default_gateway;
};

// Called right after a clean-up stage ends, with its name and start time.
using CleanupTiming = std::function<void(std::string_view stage, Clock::time_point start)>;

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
  void setResolvedServerIP(std::string ip);
  std::string resolvedServerIP() const;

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

  // --- Routes of a connection (network_manager_routes.cc) ---
  // The whole route set-up: IPv6 guard, server, exclude and protection routes, then the
  // capture routes through the adapter.
  Error setupManagedWindowsRoutes();
  Error SetupRoutes() { return setupManagedWindowsRoutes(); }
  // The capture routes only (the two split defaults, or the capture prefixes).
  Error setupTUNModeRoutesWindows();
  Result<std::vector<windowsRouteSpec>> windowsCaptureRoutes(int64_t adapter_index) const;
  // Recovers the owned "vpn" routes, then journals and adds `specs`.
  Error replaceWindowsDefaultRoutes(const std::vector<windowsRouteSpec>& specs);
  // Whether the remembered capture routes, the owned uplink routes and the IPv6 guard
  // still stand.
  Result<bool> checkWindowsDefaultRoutes();
  // Puts back lost uplink routes, then the capture routes (and the IPv6 guard).
  Error restoreWindowsDefaultRoutes();
  // The server, exclude and protection routes this connection added and still owns.
  std::vector<windowsRouteIntent> ownedUplinkRoutes() const;
  // Adds back the owned uplink routes that are gone from the table (a link that went
  // down takes its routes with it), naming them in the log.
  Error restoreUplinkRoutes();
  // Check, and repair when the capture routes are gone, with the alert lines.
  Error CheckAndRestoreRoutes();
  Error restoreVPNRoutes();
  Error addServerRoute();
  Result<std::string> resolveServerIP();
  Result<std::string> getDefaultGateway() const;
  // The gateway (its interface name is never known here).
  Result<std::string> getPhysicalDefaultGateway() const;
  Error addWindowsPhysicalRoutes(const std::string& kind, const std::vector<std::string>& targets);
  Error addWindowsLocalNetworkRoute(const std::string& target);
  Result<std::string> windowsAdapterGUID(int64_t index) const;
  Error detectAndProtectLocalNetworks();
  Error setupLocalNetworkRoutes();
  // The index of the adapter named `name`, polled every 200 ms for up to `limit`.
  static constexpr auto kTunWaitLimit = std::chrono::seconds(10);
  Result<int64_t> waitForWindowsTunInterface(const std::string& name, Clock::duration limit) const;
  std::vector<windowsRouteSpec> windowsDefaultRoutes() const;

  // --- Restore and system DNS (network_manager_restore.cc) ---
  // Points the system DNS at the configuration's `dns` list (owned, journaled).
  Error SetupDNS();
  Error RestoreNetwork();
  Error RestoreNetworkWithRetry(int count);
  Error RestoreNetworkWithProfile(const PhysicalNetworkProfile& profile);
  Error RestoreNetworkMinimalCleanup();
  // Owned routes, owned DNS and the IPv6 guard, every stage run and timed; the failures
  // joined.
  Error restoreWindowsNetwork();
  // The same three removals for leftovers of an earlier process, untimed.
  Error repairWindowsResidualNetwork();
  // Removes, with their journal entries, the pending routes whose ownership cannot be
  // proven (an explicit repair asked for it), logging each one first.
  Error removeUnprovenRoutes();
  Error clearWindowsDNS();
  // An up, non-loopback, non-tunnel interface with a usable IPv4 address exists.
  bool hasActiveNetworkInterface() const;
  // Trimmed plain IP addresses, no loopback, no repeats, order kept.
  static std::vector<std::string> filterRestorableDNSServers(const std::vector<std::string>& servers);

  // --- Session state ---
  void setDualStack(bool dual) { dual_stack_.store(dual); }
  bool dualStack() const { return dual_stack_.load(); }
  void setIPv6OnlyUplink(bool only) { ipv6_only_uplink_.store(only); }
  bool ipv6OnlyUplink() const { return ipv6_only_uplink_.load(); }
  void setLog(std::shared_ptr<const TunnelLog> log) { log_ = std::move(log); }
  void setCleanupTiming(CleanupTiming timing) { cleanup_timing_ = std::move(timing); }

  // ---- IPv6: tunnel routes and leak guards (network_manager_ipv6*.cc) ----
  // The ownership record of the persistent guard; none when there is no file.
  Result<std::optional<windowsIPv6GuardState>> loadWindowsIPv6Guard() const;
  // Removes the owned persistent rule; the caller holds ipv6GuardLock().
  Error recoverWindowsPersistentIPv6GuardLocked();
  // The SSTP connection's own IPv6 ends (set when the transport runs over IPv6 and the
  // tunnel has no IPv6), whether PPP negotiated IPv6, and the tunnel's IPv6 routes.
  std::shared_ptr<const legacyIPv6Transport> legacyTransport() const { return legacyTransport_.load(); }
  void setLegacyTransport(std::shared_ptr<const legacyIPv6Transport> t) { legacyTransport_.store(std::move(t)); }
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
  std::string tunName() const;
  void setTunName(std::string name);
  // Whether this process may change routes and DNS.
  bool elevated() const;
  // The owned-route backend and journal, and the adapter DNS backend, this manager uses.
  Result<windowsOwnedRouteBackend*> RouteBackend();
  std::string RouteJournalPath() const;
  Result<AdapterDns*> DnsBackend();
  std::string DnsJournalPath() const;

 private:
  // The IPv6 guard is wanted: `manage_ipv6` set and no IPv6 in the tunnel.
  bool wantsIPv6Guard() const;
  Error ApplyRoutes(std::vector<windowsRouteIntent> intents);
  Error RecoverRoutes(const std::vector<std::string>& kinds);
  void TimeCleanup(std::string_view stage, Clock::time_point start) const;
  template <class... Args>
  void LogKey(TunnelLogLevel level, std::string_view key, const Args&... args) const {
    if (log_) log_->Key(level, "NET", key, args...);
  }
  template <class... Args>
  void LogRaw(TunnelLogLevel level, std::string_view format, const Args&... args) const {
    if (log_) log_->Raw(level, "NET", format, args...);
  }

  Result<windowsPhysicalInventory> Inventory() const;
  Result<windowsLocalAdapter> Lookup(int64_t index) const;
  Result<PhysicalNetworkProfile> windowsManualDualStackProfile(const std::string& excluded_name,
                                                               const std::string& guid,
                                                               const windowsPhysicalInventory& inventory) const;

  std::shared_ptr<Config> config_;
  NetworkManagerHooks hooks_;
  // The set-up writes these while the route monitor may read them.
  mutable std::mutex server_mu_;
  std::string tun_name_;            // guarded by server_mu_
  std::string resolved_server_ip_;  // guarded by server_mu_
  std::vector<LocalInterface> local_interfaces_;
  std::vector<std::string> detected_networks_;

  std::atomic<bool> dual_stack_{false};
  std::atomic<bool> ipv6_only_uplink_{false};
  std::shared_ptr<const TunnelLog> log_;
  CleanupTiming cleanup_timing_;

  mutable std::mutex windows_state_mu_;
  std::vector<windowsRouteSpec> windows_default_routes_;  // guarded by windows_state_mu_
  std::vector<windowsRouteIntent> owned_uplink_routes_;   // guarded by windows_state_mu_
  // Keeps those of `intents` that the journal now holds as owned uplink routes.
  void rememberUplinkRoutes(const windowsRouteJournal& journal, const std::vector<windowsRouteIntent>& intents);
  void forgetUplinkRoutes(const std::vector<std::string>& kinds);
  // The routes the system holds now, through the route backend.
  Result<std::vector<windowsOwnedRoute>> listSystemRoutes();
  // The owned uplink routes without their row among `rows`.
  Result<std::vector<windowsRouteIntent>> missingUplinkRoutes(const std::vector<windowsOwnedRoute>& rows) const;

  std::mutex backend_mu_;
  std::unique_ptr<windowsOwnedRouteBackend> native_routes_;  // made on first use
  std::unique_ptr<AdapterDns> system_dns_;                   // made on first use

  // ---- IPv6: tunnel routes and leak guards ----
  IPv6GuardParts ipv6GuardParts(windowsIPv6GuardBackend* backend);
  std::shared_ptr<windowsIPv6GuardBackend> ipv6GuardBackend() const;
  std::shared_ptr<IPv6RouteSystem> ipv6RouteSystem() const;
  Result<std::vector<routeSyncInterface>> ipv6Interfaces() const;
  // The tunnel adapter `name` with its addresses (readConnectedRouteInterface unless a
  // seam stands for the system).
  Result<connectedRouteInterface> ipv6ConnectedInterface(const Ctx& ctx, const std::string& name) const;
  std::atomic<std::shared_ptr<const legacyIPv6Transport>> legacyTransport_;
  std::atomic<std::shared_ptr<desktopIPv6Routes>> ipv6Routes_;
  std::shared_ptr<legacyTransportGuard> windowsScopedIPv6Guard_;  // only under ipv6GuardLock()
};

}  // namespace velora
