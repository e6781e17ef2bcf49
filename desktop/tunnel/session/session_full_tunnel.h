// The managed full tunnel of one connection, joined to the engine: the full-tunnel
// policy over the connection's network manager and DNS physical path, ordered by an
// AdvancedFullTunnelSession, and hooked into the connection's route-sync session (each
// applied grant activates or verifies, every withdrawal closes the TLS connection, the
// first grant's outcome ends the engine's wait) and its route ownership service (the
// proof that the tunnel's own split defaults are no conflict with a grant).
//
// One object per connection (NewAdvancedFullTunnel). Prepare and WaitReady run on the
// engine's set-up worker; the hooks on the route-sync thread, which they keep the
// objects they need alive for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"
#include "desktop/network/routesync/route_sync_manager.h"
#include "desktop/tunnel/fulltunnel/full_tunnel_route_proof.h"
#include "desktop/tunnel/session/advanced_services.h"

namespace velora {

// A route of the ownership service's table in the proof's terms: on Linux the owned-route
// protocol number reads as the owned protocol and an on-link IPv4 route as gateway
// 0.0.0.0; a row without an index takes `tunIndex` when it names `tunDevice`.
FullTunnelOSRoute fullTunnelOSRouteOf(const routeSyncOSRoute& row, const std::string& tunDevice, int64_t tunIndex);

// The connection's own IPv6 routes through the tunnel, in the proof's terms; none while
// `routes` is null (not installed yet, or the tunnel carries no IPv6).
std::vector<FullTunnelOSRoute> fullTunnelIPv6RoutesOf(const desktopIPv6Routes* routes);

class SessionFullTunnel : public AdvancedFullTunnel {
 public:
  SessionFullTunnel();
  ~SessionFullTunnel() override;

  Error Prepare(const AdvancedFullTunnelStart& start) override;
  Error WaitReady(const Ctx& lifecycle, const Ctx& session_done) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velora
