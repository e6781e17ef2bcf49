#include "desktop/tunnel/session/advanced_services.h"

#include "desktop/tunnel/session/advanced_gateway.h"
#include "desktop/tunnel/session/session_full_tunnel.h"

namespace velora {

// The gateway, its heartbeat, the visitor and the full tunnel are not part of this build:
// each factory answers "not configured", so a configuration that turns them on keeps the
// behaviour it had before managed mode (the ordinary network set-up, nothing managed).
// Their subsystems replace the bodies below.

std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayService(const Config& config) {
  if (!gatewayServiceConfigured(config)) return nullptr;
  return std::make_shared<AdvancedGateway>(sharedGatewayService(config));
}

std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayHeartbeat(const Config& config) {
  if (!config.Gateway.Enabled) return nullptr;
  return std::make_shared<AdvancedGatewayHeartbeat>(sharedGatewayService(config));
}

std::shared_ptr<AdvancedManagedService> NewAdvancedLANPairVisitor(const Config&) { return nullptr; }

std::shared_ptr<AdvancedFullTunnel> NewAdvancedFullTunnel(const Config& c) {
  return advancedFullTunnelMode(c) ? std::make_shared<SessionFullTunnel>() : nullptr;
}

bool advancedManagedConnection(const Config& c) {
  // A service that is not available leaves the connection unmanaged.
  // A gateway that is only recovered (a journal, not enabled) manages nothing.
  return c.RouteSync.Enabled || c.Gateway.Enabled || NewAdvancedLANPairVisitor(c) != nullptr;
}

bool advancedFullTunnelMode(const Config& c) {
  return c.RouteSync.Enabled && c.SetDefaultRoute && !c.Gateway.Enabled && !c.UserspaceRouting;
}

}  // namespace velora
