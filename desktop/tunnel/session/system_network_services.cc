/*
 * Turns a session's route and DNS requests into calls on the shared NetworkManager. The manager's
 * set-up calls take no arguments, so each method stores the adapter name there first and only then
 * starts the work. The restore instead asks the manager which uplink is present and lets the
 * answer pick one of three restore calls.
 */
#include "desktop/tunnel/session/system_network_services.h"

namespace velora {

using L = TunnelLogLevel;

// A null log is replaced by a default TunnelLog, so RestoreRoutes can log without checking.
SystemRoutes::SystemRoutes(std::shared_ptr<NetworkManager> manager, std::shared_ptr<const TunnelLog> log)
    : manager_(std::move(manager)), log_(log ? std::move(log) : std::make_shared<TunnelLog>()) {}

Error SystemRoutes::SetupRoutes(const std::string& adapter_name, bool ipv6_ready) {
  manager_->setTunName(adapter_name);
  manager_->setDualStack(ipv6_ready);
  return manager_->setupManagedWindowsRoutes();
}

Error SystemRoutes::RestoreRoutes() {
  const std::shared_ptr<Config>& config = manager_->config();
  // With a chosen adapter the restore still looks at the uplink that holds the default
  // route, whatever adapter the session was pinned to.
  Result<PhysicalNetworkProfile> profile = config && !config->PhysicalInterface.empty()
                                               ? manager_->getWindowsAutomaticPhysicalProfile()
                                               : manager_->getWindowsPhysicalProfile();
  Error detect;
  if (!profile.ok()) {
    detect = profile.error();
  } else if (!profile->HasIdentity()) {
    // A profile without an identity cannot say which network to restore, so it is handled like a
    // failed detection.
    detect = Error::New("detected network profile has no identity");
  }
  if (detect) {
    // A failed detection does not prove that the machine is offline. With an active interface the
    // general restore still runs; only without one is it cut down to the minimal cleanup.
    if (manager_->hasActiveNetworkInterface()) {
      log_->Key(L::kWarn, "NET", "client.detect_network_failed_fallback", detect);
      return manager_->RestoreNetwork();
    }
    log_->Key(L::kWarn, "NET", "client.no_network_minimal_cleanup");
    return manager_->RestoreNetworkMinimalCleanup();
  }
  log_->Key(L::kDebug, "NET", "client.detected_network_for_restore", profile->ServiceName, profile->InterfaceName,
            profile->IPMode, profile->DNSMode, profile->Router);
  return manager_->RestoreNetworkWithProfile(*profile);
}

SystemDnsServices::SystemDnsServices(std::shared_ptr<NetworkManager> manager) : manager_(std::move(manager)) {}

Error SystemDnsServices::SetupSystemDns(const std::string& adapter_name, const std::vector<std::string>&) {
  manager_->setTunName(adapter_name);
  return manager_->SetupDNS();  // the set-up has put the servers into the configuration
}

}  // namespace velora
