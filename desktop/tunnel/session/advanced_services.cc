#include "desktop/tunnel/session/advanced_services.h"

#include "desktop/tunnel/session/lan_pair_visitor_factory.h"

namespace velora {

// The gateway, its heartbeat, the visitor and the full tunnel are not part of this build:
// each factory answers "not configured", so a configuration that turns them on keeps the
// behaviour it had before managed mode (the ordinary network set-up, nothing managed).
// Their subsystems replace the bodies below.

std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayService(const Config&) { return nullptr; }

std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayHeartbeat(const Config&) { return nullptr; }

std::shared_ptr<AdvancedManagedService> NewAdvancedLANPairVisitor(const Config& c) {
  if (!c.LANPairVisitor || !c.LANPairVisitor->Enabled) return nullptr;
  AdvancedLANPairVisitorFactory factory = registeredAdvancedLANPairVisitor();
  return factory ? factory(c) : nullptr;
}

std::shared_ptr<AdvancedFullTunnel> NewAdvancedFullTunnel(const Config&) { return nullptr; }

bool advancedManagedConnection(const Config& c) {
  // A service that is not available leaves the connection unmanaged.
  return c.RouteSync.Enabled || NewAdvancedGatewayService(c) != nullptr || NewAdvancedLANPairVisitor(c) != nullptr;
}

bool advancedFullTunnelMode(const Config& c) {
  return c.RouteSync.Enabled && c.SetDefaultRoute && !c.Gateway.Enabled && !c.UserspaceRouting;
}

}  // namespace velora
