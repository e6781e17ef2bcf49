/*
 * Takes a connection's network from negotiated PPP addresses to a working adapter, data relay,
 * routes and DNS, and takes it down again. Set-up runs as one pass that checks between steps
 * whether the connection is still alive, and it splits into user-space, managed and system-route
 * paths that end in the same finishing step. Teardown has two halves: StopSessionServices first,
 * then RestoreNetworkAfterDisconnect. The flags networkConfigured_ and routeMonitorRunning_,
 * guarded by mu_ together with the relay, tell teardown how much there is to undo. The adapter
 * lives in a shared slot, where publishing it hands its closing over to teardown.
 */
#include "desktop/tunnel/session/session_network.h"

#include <thread>

#include "internal/netaddr/host_port.h"
#include "internal/netio/io_errors.h"
#include "desktop/tunnel/network_timing.h"
#include "desktop/tunnel/session/network_recovery.h"
#include "desktop/tunnel/session/system_network_services.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/network/ipv6routes/ipv6_route_targets.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/physical_inventory.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// Used when the configured MTU is zero or negative.
constexpr int kDefaultSetupMTU = 1400;
// Given to the TunInterface constructor. It is separate from the MTU set on the native adapter,
// which comes from SetupMTU.
constexpr int kAdapterRecordMTU = 1450;
// The settle time after the adapter is closed, before a reconnect may build a new one.
constexpr auto kAfterAdapterClose = std::chrono::milliseconds(500);

// English texts of the set-up's catalogue keys, used when the translator has no entry.
struct KeyText {
  std::string_view key;
  std::string_view english;
};
// Each text must keep the same number of %v verbs as the arguments its callers pass, because it is
// used directly as a format string.
constexpr KeyText kKeyTexts[] = {
    {"configuring_vpn_network", "Configuring VPN network..."},
    {"create_tun_interface_failed", "Failed to create TUN interface: %v"},
    {"network.tun_interface_config_failed", "TUN interface configuration failed: %v (this may be normal on some platforms)"},
    {"data_relay_start_failed", "Failed to start data relay: %v"},
    {"client.userspace_routing_enabled_skip_system_routes",
     "User-space routing is enabled. Skipping system route configuration."},
    {"setup_routes_failed", "Failed to setup routes: %v"},
    {"setup_dns_failed", "Failed to setup DNS: %v"},
    {"network_configuration_completed", "Network configuration completed successfully"},
    {"disconnect_cleanup_failed", "Failed to cleanup network settings during disconnect: %v"},
    {"restore_network_config_failed", "Failed to restore network configuration: %v"},
    {"restoring_network_config_after_disconnect", "Restoring network configuration after disconnect"},
};

// A translator without an entry returns the key itself, which is how a missing text is noticed.
// The table is tried next, and a key in neither place comes back unchanged, so
// "route_monitor.stopped_cleanup" may be logged as it stands.
std::string Text(const TunnelLog& log, std::string_view key) {
  std::string text = log.Text(key);
  if (text != key) return text;
  for (const KeyText& entry : kKeyTexts) {
    if (entry.key == key) return std::string(entry.english);
  }
  return text;
}

template <class... Args>
void LogKey(const TunnelLog& log, L level, std::string_view category, std::string_view key, const Args&... args) {
  // The level is checked first, so a disabled message costs no text lookup.
  if (log.Enabled(level)) log.Raw(level, category, Text(log, key), args...);
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(const std::string& text) {
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(text);
  if (!ip || !ip->is4) return std::nullopt;
  return std::array<uint8_t, 4>{ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]};
}

// Inert: installs no system routes (the route subsystem is not wired in yet).
class InertRoutes : public SessionRoutes {
 public:
  Error SetupRoutes(const std::string&, bool) override { return Error(); }
  Error RestoreRoutes() override { return Error(); }
};

// Inert: runs no DNS proxy and changes no system DNS (the DNS subsystem is not wired in yet).
class InertDnsServices : public SessionDnsServices {
 public:
  // Returns the servers unchanged, so the set-up goes on with the list it already had.
  Result<std::vector<std::string>> StartProxy(const std::vector<std::string>& servers) override { return servers; }
  Error SetupSystemDns(const std::string&, const std::vector<std::string>&) override { return Error(); }
  Error StopProxy() override { return Error(); }
  Error RestoreSystemDns() override { return Error(); }
};

// Inert: watches no routes.
class InertRouteMonitor : public SessionRouteMonitor {
 public:
  void Start() override {}
  void Stop() override {}
};

// Inert: keeps no recovery baseline.
class InertBaseline : public RecoveryBaseline {
 public:
  Error Capture() override { return Error(); }
  Error Clear() override { return Error(); }
};

}  // namespace

// Fills all four slots, which keeps the SessionNetwork constructor from putting system-changing
// services in the empty ones.
SessionNetworkServices SessionNetworkServices::Inert() {
  SessionNetworkServices services;
  services.routes = std::make_shared<InertRoutes>();
  services.dns = std::make_shared<InertDnsServices>();
  services.route_monitor = std::make_shared<InertRouteMonitor>();
  services.recovery = std::make_shared<InertBaseline>();
  return services;
}

// A null log, manager or service is replaced by a default, but `config` must not be null because
// its DNS list is read here. That list is saved in configuredDNS_ since each set-up overwrites
// config_->DNS with the servers in use.
SessionNetwork::SessionNetwork(std::shared_ptr<Config> config, std::shared_ptr<SessionAdapter> adapter,
                               std::shared_ptr<const TunnelLog> log, SessionNetworkServices services,
                               std::shared_ptr<NetworkManager> manager)
    : config_(std::move(config)),
      adapter_(std::move(adapter)),
      log_(log ? std::move(log) : std::make_shared<TunnelLog>()),
      networkManager_(manager ? std::move(manager) : std::make_shared<NetworkManager>(config_)),
      services_(std::move(services)),
      configuredDNS_(config_->DNS) {
  networkManager_->setLog(log_);
  networkManager_->setCleanupTiming(
      [log = log_](std::string_view stage, Clock::time_point start) { LogCleanupTiming(*log, stage, start); });
  if (!services_.routes) services_.routes = std::make_shared<SystemRoutes>(networkManager_, log_);
  if (!services_.dns) services_.dns = std::make_shared<SystemDnsServices>(networkManager_);
  // The default monitor does nothing. A real one comes in through `services` or a later
  // SetRouteMonitor.
  if (!services_.route_monitor) services_.route_monitor = std::make_shared<InertRouteMonitor>();
  routeMonitor_ = services_.route_monitor;
  if (!services_.recovery) services_.recovery = std::make_shared<NetworkRecoveryManager>(config_, networkManager_, log_);
}

// Stops the relay before closing the adapter it works on, and does so outside the lock. Routes and
// DNS are not restored here; RestoreNetworkAfterDisconnect does that.
SessionNetwork::~SessionNetwork() {
  std::unique_ptr<DataRelay> relay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    relay = std::move(dataRelay_);
  }
  if (relay) relay->Stop();
  if (std::shared_ptr<TunInterface> adapter = adapter_->Take()) (void)adapter->Close();
}

// The client is held weakly, so this object does not extend its life. Once it is gone, liveness
// checks and session lookups return kErrConnClosing.
void SessionNetwork::Attach(const std::shared_ptr<SstpClient>& client) {
  std::lock_guard<std::mutex> lock(mu_);
  client_ = client;
}

// Call this while no monitor is running: StopSessionServices stops whichever monitor is stored at
// that moment, not the one that was started.
void SessionNetwork::SetRouteMonitor(std::shared_ptr<SessionRouteMonitor> monitor) {
  std::lock_guard<std::mutex> lock(mu_);
  routeMonitor_ = std::move(monitor);
}

std::string SessionNetwork::tunName() const { return networkManager_->tunName(); }

Result<PhysicalNetworkProfile> SessionNetwork::physicalProfile() const {
  return networkManager_->getWindowsPhysicalProfile();
}

void SessionNetwork::SetResolvedServerIp(const std::string& ip) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    resolvedServerIp_ = ip;
  }
  networkManager_->setResolvedServerIP(ip);
}

// For example 1280 stays 1280, while 0 and -1 both give 1400.
int SessionNetwork::SetupMTU(int64_t configured) {
  return configured > 0 ? static_cast<int>(configured) : kDefaultSetupMTU;
}

bool SessionNetwork::networkConfigured() const {
  std::lock_guard<std::mutex> lock(mu_);
  return networkConfigured_;
}

// The set-up's cancellation check. It takes mu_, which is not recursive, so it must not be called
// with the lock held.
Error SessionNetwork::ensureNetworkSetupActive(PppLink& ppp) const {
  std::shared_ptr<SstpClient> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = client_.lock();
  }
  if (ppp.Stopped() || !client || !client->IsConnected()) return kErrConnClosing;
  return Error();
}

// Runs the pass and cleans up an adapter that was created but not yet published. After publication
// `unpublished` is null, so a later failure leaves the adapter for teardown to close. If closing
// fails too, both errors are returned together.
Error SessionNetwork::SetupNetworkConfiguration(PppLink& ppp) {
  std::shared_ptr<TunInterface> unpublished;
  Error err = setupPass(ppp, unpublished);
  if (err && unpublished) {
    // The adapter never reached the receive path: close it here. One that will not close
    // is published so that the teardown tries again.
    if (Error close = unpublished->Close()) {
      if (!adapter_->Current()) adapter_->Publish(unpublished);
      err = Error::Join({err, Errorf("close setup TUN: %w", close)});
    }
  }
  if (err && !adapter_->Current()) (void)adapter_->Take();  // ends the set-up mark
  return err;
}

// Steps that can take long are followed by a liveness check, so a disconnect during set-up stops
// the pass before its next change. `unpublished` holds the adapter from creation until publication
// and tells the caller what it must close.
Error SessionNetwork::setupPass(PppLink& ppp, std::shared_ptr<TunInterface>& unpublished) {
  LogKey(*log_, L::kInfo, "NET", "configuring_vpn_network");
  if (Error err = ensureNetworkSetupActive(ppp)) return err;

  const PppAddresses addresses = ppp.Addresses();
  std::string remote_text = addresses.peer_ipv4;
  std::vector<std::string> dns;
  int mtu = 0;
  bool userspace_routing = false;
  bool zero_copy = false;
  std::string adapter_name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The configured remote address stands in when PPP names no peer. The local address has no
    // such fallback and must come from PPP.
    if (remote_text.empty()) remote_text = TrimmedString(config_->RemoteIP);
    if (!addresses.local_ipv4.empty()) config_->LocalIP = addresses.local_ipv4;
    if (!addresses.peer_ipv4.empty()) config_->RemoteIP = addresses.peer_ipv4;
    // Chooses from the DNS list saved at construction, not from config_->DNS, which may still hold
    // the servers of an earlier set-up.
    VpnDnsChoice choice = selectVPNDNSServers(configuredDNS_, config_->OverrideServerDNS, addresses.dns);
    config_->DNS = choice.servers;
    dns = choice.servers;
    log_->Raw(L::kDebug, "NET", "VPN DNS source=%s servers=%s", choice.source, GoList(dns));
    mtu = SetupMTU(config_->MTU);
    userspace_routing = config_->UserspaceRouting;
    zero_copy = config_->EnableZeroCopy;
    adapter_name = config_->TunInterface.empty() ? "tun0" : config_->TunInterface;
  }
  std::optional<std::array<uint8_t, 4>> local = ParseIPv4(addresses.local_ipv4);
  std::optional<std::array<uint8_t, 4>> remote = ParseIPv4(remote_text);
  // Stops before any adapter exists, so there is nothing to undo when either address is missing or
  // is not IPv4.
  if (!local || !remote) {
    return Errorf(Text(*log_, "network.tun_interface_config_failed"),
                  Error::New("PPP gave no usable IPv4 address pair"));
  }

  auto tun_log = [log = log_](const std::string& line) { log->Raw(L::kDebug, "TUN", "%s", line); };
  auto tun_translate = [log = log_](std::string_view key, std::span<const FmtArg> args) {
    const std::string format = log->Text(key);
    // A missing translation returns the bare key without formatting it, so the adapter can tell
    // that no text was found.
    return format == key ? format : FormatArgs(format, args);
  };
  // Opens the set-up mark on the adapter slot. SetupNetworkConfiguration ends it if the pass fails
  // with no adapter published.
  adapter_->BeginSetup();
  auto adapter = std::make_shared<TunInterface>(adapter_name, kAdapterRecordMTU, tun_log, tun_translate);
  if (Error err = adapter->Create()) return Errorf(Text(*log_, "create_tun_interface_failed"), err);
  // Set only after Create succeeds; from here a failure makes the caller close this adapter.
  unpublished = adapter;
  if (Error err = ensureNetworkSetupActive(ppp)) return err;

  if (Error err = adapter->configureNativeTun(*local, *remote, mtu)) {
    return Errorf(Text(*log_, "network.tun_interface_config_failed"), err);
  }
  if (Error err = ensureNetworkSetupActive(ppp)) return err;
  if (Error err = prepareIPv6(addresses, *adapter)) return err;
  if (Error err = ensureNetworkSetupActive(ppp)) return err;

  // Publish first, then drop the local claim: the adapter always has an owner responsible for
  // closing it, and the caller will not close one that teardown now handles.
  adapter_->Publish(adapter);
  unpublished.reset();
  log_->Raw(L::kDebug, "NET", "TUN interface: %s (%s -> %s)", adapter->GetName(), addresses.local_ipv4, remote_text);

  std::shared_ptr<SstpClient> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = client_.lock();
  }
  if (!client) return kErrConnClosing;
  // The client is the relay's engine; it outlives the relay, which the teardown ends.
  auto relay = std::make_unique<DataRelay>(adapter.get(), client.get(), DataRelayOptions{zero_copy, false}, tun_log);
  // The relay is stored only once it runs. If Start fails, the local pointer destroys it and
  // teardown finds no relay.
  if (Error err = relay->Start()) return Errorf(Text(*log_, "data_relay_start_failed"), err);
  {
    std::lock_guard<std::mutex> lock(mu_);
    dataRelay_ = std::move(relay);
  }
  if (Error err = ensureNetworkSetupActive(ppp)) return err;

  // No system route or DNS change is made on this path, and networkConfigured_ is not set, so
  // teardown has no system settings to restore.
  if (userspace_routing) {
    LogKey(*log_, L::kWarn, "NET", "client.userspace_routing_enabled_skip_system_routes");
    return finishNetworkConfiguration(ppp, adapter);
  }

  // A managed connection carries only the routes its managed services install.
  if (const std::shared_ptr<ManagedSessionHooks>& managed = client->managedHooks(); managed && managed->ManagesNetwork()) {
    // The callback gives the managed services the same liveness check. It refers to this object
    // and to `ppp`, so both must outlive its calls.
    const AdvancedNetworkStart start{adapter->GetName(), addresses.local_ipv6,
                                     [this, &ppp] { return ensureNetworkSetupActive(ppp); }};
    if (Error err = managed->StartAdvancedNetwork(ppp, start)) return err;
    // The full tunnel's routes wait for the first grant: its monitor starts after it.
    return finishNetworkConfiguration(ppp, adapter, !managed->WaitsForFullTunnelGrant());
  }

  if (Error err = ensureNetworkSetupActive(ppp)) return err;
  // Must come before the first route or DNS change, because the baseline has to describe the
  // system as it was. A failure here ends the set-up with those settings untouched.
  if (Error err = services_.recovery->Capture()) return Errorf("save network recovery evidence before setup: %w", err);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock is held through this whole block, including the DNS lookups, as config_ and
    // dnsState_ are both changed. Code called from here must not take mu_.
    networkManager_->setTunName(adapter->GetName());
    // The proxy's local upstreams from the uplink, pinned to it when an adapter is chosen.
    refreshDNSProxyLocalUpstreams(
        *config_, dnsState_,
        {[this] {
           return dnsState_.systemDNSCacheProfile([this] { return networkManager_->managedPhysicalProfile(); });
         },
         nullptr, getCurrentSystemDNSLive},
        *log_);
    // With a chosen uplink, its profile must be readable and its DNS bound before routes are set
    // up; either failure ends the pass.
    if (!config_->PhysicalInterface.empty()) {
      auto profile = networkManager_->getWindowsPhysicalProfile();
      if (!profile.ok()) return profile.error();
      if (Error err = networkManager_->bindSelectedPhysicalDNS(*profile)) return err;
    }
    if (config_->DnsProxyConfig.Enabled) dnsState_.AddResolverExclusions(*config_);
    // Set before the routes are touched, not after. If SetupRoutes fails halfway, teardown still
    // sees a configured network and restores it.
    networkConfigured_ = true;
  }
  // With tunnel IPv6 the tunnel is dual-stack and no leak guard is installed.
  if (Error err = services_.routes->SetupRoutes(adapter->GetName(), !addresses.local_ipv6.empty())) {
    return Errorf(Text(*log_, "setup_routes_failed"), err);
  }
  // The IPv4 routes stand: carry IPv6 through the adapter too when PPP brought it (this
  // also removes any guard left standing).
  if (!addresses.local_ipv6.empty() && config_->SetDefaultRoute) {
    if (Error err = installTunnelIPv6Routes(*adapter)) return Errorf(Text(*log_, "setup_routes_failed"), err);
  }
  if (Error err = ensureNetworkSetupActive(ppp)) return err;
  // Must run before the system DNS is set, because the list it returns, which may differ from the
  // one passed in, is what the system is then given.
  auto proxied = services_.dns->StartProxy(dns);
  if (!proxied.ok()) return proxied.error();
  dns = *proxied;
  {
    std::lock_guard<std::mutex> lock(mu_);
    config_->DNS = dns;
  }
  if (Error err = ensureNetworkSetupActive(ppp)) return err;
  if (Error err = services_.dns->SetupSystemDns(adapter->GetName(), dns)) {
    return Errorf(Text(*log_, "setup_dns_failed"), err);
  }
  if (Error err = ensureNetworkSetupActive(ppp)) return err;
  return finishNetworkConfiguration(ppp, adapter);
}

// Fails with kErrConnClosing both when the client is gone and when it has no connection, so
// callers can use `conn` without a null check.
Result<SstpConnSession> SessionNetwork::currentSession() const {
  std::shared_ptr<SstpClient> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = client_.lock();
  }
  if (!client) return kErrConnClosing;
  SstpConnSession session = client->currentConnSession();
  if (!session.conn) return kErrConnClosing;
  return session;
}

// Resets the IPv6 state left in the manager, then sets it for this session. With a PPP IPv6
// address the tunnel is marked dual-stack and the adapter gets the address. Without one, and with
// ManageIPv6 on, the connection's own IPv6 endpoints are recorded if it has them.
Error SessionNetwork::prepareIPv6(const PppAddresses& addresses, TunInterface& adapter) {
  networkManager_->clearIPv6Routes();
  std::shared_ptr<const legacyIPv6Transport> outer;
  if (config_->ManageIPv6 && addresses.local_ipv6.empty()) {
    // The SSTP connection itself may run over IPv6: the leak guard must let it pass.
    auto session = currentSession();
    if (!session.ok()) return session.error();
    auto found = tunnelOuterIPv6(TransportEndpoints{true, session->conn->LocalAddress(), session->conn->RemoteAddress()});
    if (!found.ok()) return found.error();
    if (*found) outer = std::make_shared<const legacyIPv6Transport>(**found);
  }
  // Also called with null, which replaces the transport of an earlier session.
  networkManager_->setLegacyTransport(outer);
  networkManager_->setDualStack(!addresses.local_ipv6.empty());
  if (!addresses.local_ipv6.empty()) {
    if (Error err = adapter.configureIPv6(addresses.local_ipv6)) return Errorf("configure IPv6 tunnel address: %w", err);
  }
  return Error();
}

// Passes the server's host to the manager without its port, so "[2001:db8::1]:443" is given as
// "2001:db8::1". An address whose host does not parse is refused before any route is installed.
Error SessionNetwork::installTunnelIPv6Routes(TunInterface& adapter) {
  auto session = currentSession();
  if (!session.ok()) return session.error();
  const std::string remote = session->conn->RemoteAddress();
  const std::string host = netaddr::HostOfAddress(remote).value_or("");
  if (!ParseIP(host)) return Errorf("parse SSTP server address %q", remote);
  // The set-up's liveness checks around this step stop a set-up that a teardown overtook;
  // the route calls themselves are short and bounded.
  return networkManager_->installIPv6Routes(Context::Background(), adapter.GetName(), adapter.localIPv6(), host, {});
}

// The shared last step of all set-up paths. It decides under the lock whether the monitor should
// start, and starts it after releasing the lock.
Error SessionNetwork::finishNetworkConfiguration(PppLink& ppp, const std::shared_ptr<TunInterface>& adapter,
                                                 bool with_monitor) {
  if (Error err = ensureNetworkSetupActive(ppp)) return err;
  bool start_monitor = false;
  std::shared_ptr<SessionRouteMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_->Raw(L::kDebug, "NET", "VPN connected: tun=%s local=%s remote=%s dns=%s",
              adapter ? adapter->GetName() : std::string("(nil)"), config_->LocalIP, config_->RemoteIP, GoList(config_->DNS));
    // The managed path has not set this flag before, so it is set here. User-space routing leaves
    // it alone.
    if (!config_->UserspaceRouting) networkConfigured_ = true;
    // The monitor needs a default route that this client installed in the system, so it stays off
    // for user-space routing. The running flag is set under the same lock, which keeps a second
    // call from starting it twice.
    start_monitor = with_monitor && config_->EnableRouteMonitor && config_->SetDefaultRoute &&
                    !config_->UserspaceRouting && !routeMonitorRunning_ && routeMonitor_;
    if (start_monitor) routeMonitorRunning_ = true;
    monitor = routeMonitor_;
  }
  LogKey(*log_, L::kDebug, "NET", "network_configuration_completed");
  if (start_monitor) monitor->Start();
  return Error();
}

// With a live client the whole teardown goes through its Disconnect. Without one, the two teardown
// halves are run directly.
Error SessionNetwork::RestoreNetworkAfterSetupFailure(const Error& cause) {
  log_->Raw(L::kWarn, "NET", "Network setup failed, cleaning connection and any partial network state before retry: %v",
            cause);
  std::shared_ptr<SstpClient> client;
  {
    std::lock_guard<std::mutex> lock(mu_);
    client = client_.lock();
  }
  // A braced list is evaluated from left to right, so the services stop before the network is
  // restored. Ordinary function arguments would not give that order.
  if (!client) return Error::Join({StopSessionServices(), RestoreNetworkAfterDisconnect()});
  if (Error err = client->Disconnect(true)) {
    LogKey(*log_, L::kWarn, "NET", "disconnect_cleanup_failed", err);
    return err;
  }
  return Error();
}

// True if any one part remains, including an adapter that was put back because it would not close.
bool SessionNetwork::HoldsSessionState() {
  std::lock_guard<std::mutex> lock(mu_);
  return networkConfigured_ || routeMonitorRunning_ || dataRelay_ || adapter_->Current();
}

// First half of teardown. It reads networkConfigured_ but leaves it set, because
// RestoreNetworkAfterDisconnect still needs it. A proxy that fails to stop does not keep the
// monitor from being stopped, and its error is returned at the end.
Error SessionNetwork::StopSessionServices() {
  bool configured = false;
  std::shared_ptr<SessionRouteMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    configured = networkConfigured_;
    // Taken and cleared under one lock, so two overlapping calls cannot both stop the monitor.
    if (routeMonitorRunning_) monitor = routeMonitor_;
    routeMonitorRunning_ = false;
  }
  Error result;
  if (configured) {
    const Clock::time_point start = Clock::now();
    result = services_.dns->StopProxy();
    LogCleanupTiming(*log_, "dns_proxy_stop", start);
    if (result) log_->Raw(L::kWarn, "NET", "DNS proxy stop error: %v", result);
  }
  if (monitor) {
    const Clock::time_point start = Clock::now();
    monitor->Stop();
    LogCleanupTiming(*log_, "route_monitor_stop", start);
    LogKey(*log_, L::kDebug, "NET", "route_monitor.stopped_cleanup");
  }
  return result;
}

// Second half of teardown: relay, then routes and DNS, then the adapter. Each step runs even if an
// earlier one failed, and the errors are joined. It can be called again after a failure, since
// what could not be undone stays recorded.
Error SessionNetwork::RestoreNetworkAfterDisconnect() {
  std::vector<Error> errors;
  std::unique_ptr<DataRelay> relay;
  bool configured = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moving the relay out under the lock leaves it to this call alone, and lets it be stopped
    // without holding mu_.
    relay = std::move(dataRelay_);
    configured = networkConfigured_;
  }
  std::shared_ptr<TunInterface> adapter = adapter_->Take();

  if (relay) relay->Stop();
  if (configured) {
    LogKey(*log_, L::kInfo, "NET", "restoring_network_config_after_disconnect");
    const Clock::time_point start = Clock::now();
    // Both restores run, routes first, even when the routes report an error.
    Error restore = Error::Join({services_.routes->RestoreRoutes(), services_.dns->RestoreSystemDns()});
    LogCleanupTiming(*log_, "restore_windows", start);
    if (restore) {
      LogKey(*log_, L::kWarn, "NET", "restore_network_config_failed", restore);
      errors.push_back(restore);
    }
  }
  if (adapter) {
    const Clock::time_point start = Clock::now();
    Error err = adapter->Close();
    LogCleanupTiming(*log_, "tun_close", start);
    if (err) {
      log_->Raw(L::kWarn, "NET", "TUN interface close failed: %v", err);
      errors.push_back(err);
      // Puts the adapter back so that the next teardown retries the close, unless another adapter
      // has taken the slot meanwhile.
      if (!adapter_->Current()) adapter_->Publish(adapter);
    }
    relay.reset();  // the closed adapter has ended the relay's pending read
    std::this_thread::sleep_for(kAfterAdapterClose);
  }
  Error result = Error::Join(errors);
  std::lock_guard<std::mutex> lock(mu_);
  // Session DNS settings are kept after a failure, so a retry still has them.
  if (!result) dnsState_.clearSessionDNSSettings(*config_);
  // Stays true when anything failed. For example, if routes and DNS were restored but the adapter
  // would not close, the next call runs both restores again along with the close.
  networkConfigured_ = static_cast<bool>(result);
  if (relay) {
    // The relay had no adapter to close (it never started reading); release it now.
    relay.reset();
  }
  return result;
}

// Goes straight to the manager without looking at networkConfigured_, so it also acts when this
// object believes nothing is configured. A failure is only logged.
void SessionNetwork::ForceRestoreDefaultRoute() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (config_->UserspaceRouting) return;  // this client never changed the system's routes
  }
  if (Error err = networkManager_->restoreWindowsNetwork()) {
    LogKey(*log_, L::kWarn, "NET", "restore_network_config_failed", err);
  }
}

bool SessionNetwork::PhysicalNetworkUsable() {
  // An active interface alone is not enough: a physical default gateway must be found too, and it
  // is looked up only if the first test passes.
  return networkManager_->hasActiveNetworkInterface() && networkManager_->getPhysicalDefaultGateway().ok();
}

}  // namespace velora
