// SessionNetwork: the network side of one client's connections. Once PPP is up it builds
// the adapter with the PPP addresses, publishes it for the receive path, starts the
// uplink relay and then either skips system routes (user-space routing) or records the
// recovery baseline and installs routes and DNS through the services below; the
// teardown takes all of it back in order.
//
// Ownership: built by whoever builds the client and handed to it as its TunnelNetwork
// hook; Attach gives it the client afterwards (held weakly). Owns the adapter (through
// the shared adapter slot) and the relay. Threads: the set-up runs on the client's set-up
// worker under its set-up lock, the restore on the teardown; they never overlap.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/foundation/config.h"
#include "desktop/network/tun/data_relay.h"
#include "desktop/tunnel/session/session_adapter.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/tunnel/session/session_dns_upstreams.h"
#include "desktop/tunnel/session_hooks.h"
#include "desktop/foundation/keyed_log.h"

namespace velora {

class SstpClient;

// System routes of a connection (server, exclude, protection and default routes) and
// tunnel IPv6 routes.
class SessionRoutes {
 public:
  virtual ~SessionRoutes() = default;
  virtual Error SetupRoutes(const std::string& adapter_name, bool ipv6_ready) = 0;
  virtual Error RestoreRoutes() = 0;
  // Checks while connected (route monitor, route recovery). These defaults are inert:
  // the routes read as in place and nothing is repaired.
  // Whether the split-default routes through the adapter are in place.
  virtual Result<bool> CheckDefaultRoutes() { return true; }
  virtual Error RestoreDefaultRoutes() { return Error(); }
  // The whole route set checked and, where needed, restored.
  virtual Error CheckAndRestoreRoutes() { return Error(); }
  virtual Error VerifyIPv6Capture(const Ctx&, bool /*repair*/) { return Error(); }
};

// The local DNS proxy and the system DNS of the adapter.
class SessionDnsServices {
 public:
  virtual ~SessionDnsServices() = default;
  // Starts the proxy when the configuration enables it; the servers the system should
  // use afterwards (`servers` unchanged when no proxy runs). An error fails the set-up.
  virtual Result<std::vector<std::string>> StartProxy(const std::vector<std::string>& servers) = 0;
  // The proxy the managed full tunnel requires: a proxy that does not start, or that does
  // not listen on port 53, is an error (never direct DNS instead).
  virtual Result<std::vector<std::string>> StartRequiredProxy(const std::vector<std::string>& servers) {
    return StartProxy(servers);
  }
  virtual Error SetupSystemDns(const std::string& adapter_name, const std::vector<std::string>& servers) = 0;
  virtual Error StopProxy() = 0;
  virtual Error RestoreSystemDns() = 0;
};

// The route monitor that repairs routes while connected.
class SessionRouteMonitor {
 public:
  virtual ~SessionRouteMonitor() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// A service left unset is the system's: routes and system DNS through the client's
// network manager, the recovery manager as baseline (the route monitor stays inert).
struct SessionNetworkServices {
  std::shared_ptr<SessionRoutes> routes;
  std::shared_ptr<SessionDnsServices> dns;
  // The wired client replaces an unset one with its RouteMonitor (SetRouteMonitor).
  std::shared_ptr<SessionRouteMonitor> route_monitor;
  std::shared_ptr<RecoveryBaseline> recovery;
  // Every service inert.
  static SessionNetworkServices Inert();
};

class SessionNetwork : public TunnelNetwork {
 public:
  SessionNetwork(std::shared_ptr<Config> config, std::shared_ptr<SessionAdapter> adapter,
                 std::shared_ptr<const TunnelLog> log, SessionNetworkServices services = SessionNetworkServices::Inert(),
                 std::shared_ptr<NetworkManager> manager = nullptr);
  ~SessionNetwork() override;

  void Attach(const std::shared_ptr<SstpClient>& client);

  void SetResolvedServerIp(const std::string& ip) override;
  Error SetupNetworkConfiguration(PppLink& ppp) override;
  Error RestoreNetworkAfterSetupFailure(const Error& cause) override;
  Error RestoreNetworkAfterDisconnect() override;
  bool HoldsSessionState() override;
  Error StopSessionServices() override;
  void ForceRestoreDefaultRoute() override;
  bool PhysicalNetworkUsable() override;

  bool networkConfigured() const;
  const std::shared_ptr<NetworkManager>& networkManager() const { return networkManager_; }
  // The recovery baseline the set-up captures; the client's teardown clears the same one.
  const std::shared_ptr<RecoveryBaseline>& recovery() const { return services_.recovery; }
  // Replaces the route monitor; before the first connect.
  void SetRouteMonitor(std::shared_ptr<SessionRouteMonitor> monitor);
  // What the route checks of a connection read: the adapter's name (empty before the
  // set-up made it), the uplink and the routes service.
  std::string tunName() const;
  Result<PhysicalNetworkProfile> physicalProfile() const;
  SessionRoutes& routes() const { return *services_.routes; }
  // The adapter MTU a set-up uses: the configured one when above 0, else 1400.
  static int SetupMTU(int64_t configured);

  // --- The managed full tunnel's part of the set-up (session_network_full_tunnel.cc) ---
  // Before its preparation: the adapter name for the manager, the recovery baseline, the
  // proxy's local upstreams from the uplink, and the network marked configured so that
  // the teardown restores it from the journals.
  Error beginFullTunnelNetwork(const std::string& adapter_name);
  // Starts the required DNS proxy (when `dns_proxy` is enabled) and points the
  // configuration's `dns` list at it, which the activation writes to the adapter.
  Error startFullTunnelDnsProxy();
  void stopFullTunnelDnsProxy();
  // The tunnel's IPv6 routes when PPP brought IPv6 (nothing otherwise).
  Error installFullTunnelIPv6Routes();
  // Starts the route monitor once the first grant took effect (when configured).
  void startFullTunnelRouteMonitor();
  // The session's DNS state (its exclusions leave the configuration at the restore).
  // Used under the set-up only.
  SessionDnsState& sessionDnsState() { return dnsState_; }
  const std::shared_ptr<const TunnelLog>& log() const { return log_; }

 private:
  Error ensureNetworkSetupActive(PppLink& ppp) const;
  Error setupPass(PppLink& ppp, std::shared_ptr<TunInterface>& unpublished);
  Error finishNetworkConfiguration(PppLink& ppp, const std::shared_ptr<TunInterface>& adapter,
                                   bool with_monitor = true);
  // The client's live connection; "connection is closing" without one.
  Result<SstpConnSession> currentSession() const;
  // What the IPv6 guards and routes build on: no routes yet, the SSTP connection's own
  // IPv6 ends (with `manage_ipv6` and no tunnel IPv6), whether PPP brought IPv6, and
  // the adapter's IPv6 address when it did.
  Error prepareIPv6(const PppAddresses& addresses, TunInterface& adapter);
  // The tunnel IPv6 capture routes (after the IPv4 routes), which also remove any guard.
  Error installTunnelIPv6Routes(TunInterface& adapter);


  const std::shared_ptr<Config> config_;
  const std::shared_ptr<SessionAdapter> adapter_;
  const std::shared_ptr<const TunnelLog> log_;
  const std::shared_ptr<NetworkManager> networkManager_;
  SessionNetworkServices services_;  // complete after construction
  std::shared_ptr<SessionRouteMonitor> routeMonitor_;  // services_.route_monitor unless replaced
  const std::vector<std::string> configuredDNS_;  // the user's list; config DNS is rewritten per session

  mutable std::mutex mu_;
  std::weak_ptr<SstpClient> client_;
  std::unique_ptr<DataRelay> dataRelay_;
  bool networkConfigured_ = false;
  bool routeMonitorRunning_ = false;
  std::string resolvedServerIp_;
  SessionDnsState dnsState_;
};

}  // namespace velora
