// SessionDnsProxy: the local DNS proxy of one client's connections, as the set-up and the
// teardown see it. The set-up starts it (or keeps the running one across a reconnect,
// re-binding only its tunnel source) when the `dns_proxy` section is enabled and hands
// the system the proxy's address instead of the VPN's servers; the teardown stops it; an
// echo response of a configured connection starts the remote rules download.
//
// The system DNS hand-over itself (pointing the adapter at the chosen servers and giving
// the previous servers back) is the wrapped `system` service's.
//
// Thread-safe: the set-up and teardown threads start and stop, the client's reader calls
// LoadRemotePoliciesAfterHealthCheck; one mutex guards the proxy pointer, never held
// while the proxy starts or stops. A stop while a start is still under way wins: the
// start stops its proxy and fails with "connection is closing".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/dns/dns_proxy.h"
#include "desktop/foundation/config.h"
#include "desktop/tunnel/session/session_network.h"
#include "desktop/tunnel/session_hooks.h"
#include "desktop/foundation/keyed_log.h"

namespace velora {

// Fails with "dns proxy bound to loopback %s on non-standard port %s" when the proxy
// listens on a loopback address on a port other than 53 (the system resolver could not
// use it); an absent proxy passes.
Error validateDNSProxySystemDNS(const DnsProxy* proxy);

class SessionDnsProxy : public SessionDnsServices, public DnsHooks {
 public:
  // `config` is the client's (shared); `system` does the system DNS hand-over.
  SessionDnsProxy(std::shared_ptr<Config> config, std::shared_ptr<const TunnelLog> log,
                  std::shared_ptr<SessionDnsServices> system, DnsProxyOptions options = {});

  // Whether the connection's network is configured (the session network's flag).
  void SetNetworkConfigured(std::function<bool()> configured);

  Result<std::vector<std::string>> StartProxy(const std::vector<std::string>& servers) override;
  Result<std::vector<std::string>> StartRequiredProxy(const std::vector<std::string>& servers) override;
  Error SetupSystemDns(const std::string& adapter_name, const std::vector<std::string>& servers) override;
  Error StopProxy() override;
  Error RestoreSystemDns() override;

  void LoadRemotePoliciesAfterHealthCheck() override;

  // The running proxy's listen address ("host:port"), "" when none runs.
  std::string ListenAddress() const;

 private:
  std::shared_ptr<DnsProxy> proxy() const;
  void clearProxy(const std::shared_ptr<DnsProxy>& proxy);

  const std::shared_ptr<Config> config_;
  const std::shared_ptr<const TunnelLog> log_;
  const std::shared_ptr<SessionDnsServices> system_;
  const DnsProxyOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<DnsProxy> proxy_;
  // Counts StopProxy calls: a start that a stop overtook stops what it started.
  uint64_t stops_ = 0;
  std::function<bool()> configured_;
};

}  // namespace velora
