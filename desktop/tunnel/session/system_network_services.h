// The services of a connection that change the system: routes through the network
// manager's owned-route journal, the system DNS hand-over, and the network restore that
// gives both back. They share the client's one NetworkManager.
#pragma once

#include <memory>

#include "desktop/network/physical/network_manager.h"
#include "desktop/tunnel/session/session_network.h"
#include "desktop/foundation/keyed_log.h"

namespace velora {

class SystemRoutes : public SessionRoutes {
 public:
  SystemRoutes(std::shared_ptr<NetworkManager> manager, std::shared_ptr<const TunnelLog> log);
  Error SetupRoutes(const std::string& adapter_name, bool ipv6_ready) override;
  // The disconnect restore: picks the restore form by the uplink it finds (detected
  // profile, any active network, or none) and removes everything the journals own.
  Error RestoreRoutes() override;
  // The checks while connected, through the network manager's remembered routes.
  Result<bool> CheckDefaultRoutes() override { return manager_->checkWindowsDefaultRoutes(); }
  Error RestoreDefaultRoutes() override { return manager_->restoreWindowsDefaultRoutes(); }
  Error CheckAndRestoreRoutes() override { return manager_->CheckAndRestoreRoutes(); }
  Error VerifyIPv6Capture(const Ctx& ctx, bool repair) override { return manager_->verifyIPv6Capture(ctx, repair); }

 private:
  std::shared_ptr<NetworkManager> manager_;
  std::shared_ptr<const TunnelLog> log_;
};

// Points the system DNS at the session's servers. Runs no proxy of its own; the owned
// DNS is given back by the network restore's "dns_restore" stage.
class SystemDnsServices : public SessionDnsServices {
 public:
  explicit SystemDnsServices(std::shared_ptr<NetworkManager> manager);
  Result<std::vector<std::string>> StartProxy(const std::vector<std::string>& servers) override { return servers; }
  Error SetupSystemDns(const std::string& adapter_name, const std::vector<std::string>& servers) override;
  Error StopProxy() override { return {}; }
  Error RestoreSystemDns() override { return {}; }

 private:
  std::shared_ptr<NetworkManager> manager_;
};

}  // namespace velora
