// The managed services of a connection that the advanced session drives besides route
// sync: the LAN gateway, its heartbeat, the LAN-pair visitor and the managed full tunnel.
// Each has ONE factory here; it answers nullptr ("not configured") while the service's
// configuration section is off, and its subsystem fills it in (until then it always
// answers nullptr).
//
// The advanced session calls every service with its advanced lock held, except the full
// tunnel's Prepare; services never call back into the advanced session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/foundation/config.h"
#include "desktop/foundation/keyed_log.h"
#include "desktop/tunnel/conn_session.h"
#include "desktop/tunnel/fulltunnel/advanced_full_tunnel_session.h"
#include "desktop/tunnel/ppp_link.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

class routeSyncSession;
class RouteSyncManager;
class SessionNetwork;

// The connection a service starts on.
struct AdvancedServiceStart {
  std::string adapter_name;
  std::string local_ipv4;
  std::string adapter_ipv6;  // "" when the adapter has none
  SstpConnSession connection;
  Ctx session_done;  // ends with the managed session of this connection
  std::shared_ptr<const TunnelLog> log;  // where a service's warnings go
};

class AdvancedManagedService {
 public:
  virtual ~AdvancedManagedService() = default;
  // Undoes what an earlier run left (journals) before anything new is installed.
  virtual Error Recover() = 0;
  virtual Error Start(const AdvancedServiceStart& start) = 0;
  // Ends the service; on failure the service is kept for another attempt.
  virtual Error Stop() = 0;
  virtual bool Active() const = 0;
};

// What the full tunnel of one connection is prepared with.
struct AdvancedFullTunnelStart {
  PppLink* ppp = nullptr;
  routeSyncSession* session = nullptr;  // the connection's prepared route-sync session
  RouteSyncManager* routes = nullptr;   // its route ownership service (gets the full tunnel's proof)
  SessionNetwork* network = nullptr;    // the connection's network set-up
  std::string adapter_name;
  Ctx lifecycle;     // the connect lifecycle
  Ctx session_done;  // ends with the managed session of this connection
  std::function<Error()> setup_current;
  std::mutex* setup_lock = nullptr;  // the engine's network set-up lock
  AdvancedFullTunnelLimits limits;
};

// The managed full tunnel: default routes and DNS through the tunnel once the first
// route grant took effect.
class AdvancedFullTunnel {
 public:
  virtual ~AdvancedFullTunnel() = default;
  // Runs without the advanced lock; ends when `start.session_done` ends. Installs the
  // full tunnel's hooks on the route-sync session.
  virtual Error Prepare(const AdvancedFullTunnelStart& start) = 0;
  // Waits for the first verified grant (after the engine's set-up, without its locks).
  virtual Error WaitReady(const Ctx& lifecycle, const Ctx& session_done) = 0;
};

// LAN gateway (GatewayManager): on while gateway.enabled is true or gateway.state_file
// is set.
std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayService(const Config& config);
// Gateway heartbeat: on while gateway.enabled is true (without gateway.control_url its
// Start only warns that no heartbeat is sent).
std::shared_ptr<AdvancedManagedService> NewAdvancedGatewayHeartbeat(const Config& config);
// LAN-pair visitor: on while lan_pair_visitor.enabled is true.
std::shared_ptr<AdvancedManagedService> NewAdvancedLANPairVisitor(const Config& config);
// Managed full tunnel: on while route_sync.enabled and set_default_route are true and
// gateway.enabled and userspace_routing are false.
std::shared_ptr<AdvancedFullTunnel> NewAdvancedFullTunnel(const Config& config);

// Whether the connection is managed (route sync on, or a gateway or visitor service
// configured).
bool advancedManagedConnection(const Config& config);
// Whether the managed connection is the full tunnel.
bool advancedFullTunnelMode(const Config& config);

}  // namespace velora
