// The managed full tunnel's part of SessionNetwork: what the ordinary set-up does before
// its routes, done for a full tunnel whose routes and DNS wait for the first grant.
#include "desktop/tunnel/session/session_network.h"
#include "desktop/tunnel/network_timing.h"

namespace velora {

// The baseline is captured before the network counts as configured. If Capture fails, the error
// returns with networkConfigured_ unchanged and no upstreams refreshed, though the manager already
// has the adapter name.
Error SessionNetwork::beginFullTunnelNetwork(const std::string& adapter_name) {
  networkManager_->setTunName(adapter_name);
  const Clock::time_point start = Clock::now();
  if (Error err = services_.recovery->Capture()) {
    return Errorf("save network recovery evidence before full-tunnel preparation: %w", err);
  }
  LogSetupTiming(*log_, "baseline_capture", start);
  const Clock::time_point upstreams = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  // This runs with mu_ held, so the callback reads dnsState_ and networkManager_ directly. Going
  // through a method that locks mu_ could deadlock, as std::mutex is not recursive.
  refreshDNSProxyLocalUpstreams(
      *config_, dnsState_,
      {[this] { return dnsState_.systemDNSCacheProfile([this] { return networkManager_->managedPhysicalProfile(); }); },
       nullptr, getCurrentSystemDNSLive},
      *log_);
  LogSetupTiming(*log_, "dns_upstreams", upstreams);
  networkConfigured_ = true;
  return Error();
}

// The server list is copied under mu_, the proxy starts without the lock, and the result is stored
// under it again. A disabled or failed proxy leaves config_->DNS as it was.
Error SessionNetwork::startFullTunnelDnsProxy() {
  std::vector<std::string> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!config_->DnsProxyConfig.Enabled) return Error();
    servers = config_->DNS;
  }
  Result<std::vector<std::string>> proxied = services_.dns->StartRequiredProxy(servers);
  if (!proxied.ok()) return proxied.error();
  std::lock_guard<std::mutex> lock(mu_);
  config_->DNS = *proxied;
  return Error();
}

void SessionNetwork::stopFullTunnelDnsProxy() {
  if (Error err = services_.dns->StopProxy()) log_->Raw(TunnelLogLevel::kWarn, "NET", "DNS proxy stop error: %v", err);
}

Error SessionNetwork::installFullTunnelIPv6Routes() {
  std::shared_ptr<TunInterface> adapter = adapter_->Current();
  // Without default routes the session captures no IPv6 either, and that counts as success.
  if (!adapter || adapter->localIPv6().empty() || !config_->SetDefaultRoute) return Error();
  return installTunnelIPv6Routes(*adapter);
}

void SessionNetwork::startFullTunnelRouteMonitor() {
  std::shared_ptr<SessionRouteMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!networkConfigured_ || !config_->EnableRouteMonitor || routeMonitorRunning_ || !routeMonitor_) return;
    // Claiming the flag under mu_ makes a second call return early. Start then runs unlocked on
    // its own reference, so a monitor that calls back into this object cannot block on mu_.
    routeMonitorRunning_ = true;
    monitor = routeMonitor_;
  }
  monitor->Start();
}

}  // namespace velora
