#include "desktop/tunnel/session/advanced_services.h"

#include "desktop/tunnel/session/advanced_gateway.h"
#include "desktop/tunnel/session/lan_pair_visitor_factory.h"
#include "desktop/tunnel/session/session_full_tunnel.h"

namespace velora {

// The managed services of a connection, each built only when its section turns it on
// (nothing: the ordinary network set-up). The visitor lives with the front ends, which
// register its factory at start-up.

std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayService(const Config& config) {
  if (!gatewayServiceConfigured(config)) return nullptr;
  return std::make_shared<AdvancedGateway>(sharedGatewayService(config));
}

std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayHeartbeat(const Config& config) {
  if (!config.Gateway.Enabled) return nullptr;
  return std::make_shared<AdvancedGatewayHeartbeat>(sharedGatewayService(config));
}

std::shared_ptr<AdvancedManagedService> NewAdvancedLANPairVisitor(const Config& c) {
  if (!c.LANPairVisitor || !c.LANPairVisitor->Enabled) return nullptr;
  AdvancedLANPairVisitorFactory factory = registeredAdvancedLANPairVisitor();
  return factory ? factory(c) : nullptr;
}

std::shared_ptr<AdvancedFullTunnel> NewAdvancedFullTunnel(const Config& c) {
  return advancedFullTunnelMode(c) ? std::make_shared<SessionFullTunnel>() : nullptr;
}

bool advancedManagedConnection(const Config& c) {
  // A gateway that is only recovered (a journal, not enabled) manages nothing, and a
  // visitor this program cannot build leaves the connection unmanaged.
  return c.RouteSync.Enabled || c.Gateway.Enabled || NewAdvancedLANPairVisitor(c) != nullptr;
}

bool advancedFullTunnelMode(const Config& c) {
  return c.RouteSync.Enabled && c.SetDefaultRoute && !c.Gateway.Enabled && !c.UserspaceRouting;
}

}  // namespace velora
