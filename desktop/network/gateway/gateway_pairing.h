// The paired gateway as the gateway manager and the heartbeat see it. The running paired
// gateway (pair protocol, identity, relays, leases) is built by the LAN-pairing layer
// above this one; it registers its factory here once at program start, and a manager in
// the mode "paired_services" asks that factory for a gateway on each start. Without a
// registered factory the paired mode is not available in the program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "desktop/foundation/gateway_rules.h"
#include "desktop/foundation/keyed_log.h"
#include "desktop/network/gateway/lan_pair_lease_feed.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// The reset window of a paired gateway stopped while the tunnel stays up.
class gatewayPairedResets {
 public:
  virtual ~gatewayPairedResets() = default;
  // Lets out a pending reset toward the tunnel: whether it was handled, and the write's
  // error.
  virtual std::pair<bool, Error> write(std::span<const uint8_t> packet,
                                       const std::function<Error(std::span<const uint8_t>)>& write_tunnel) = 0;
  // Returns once every pending reset has left or the window has closed.
  virtual void wait() = 0;
};

// One started paired gateway.
class gatewayPairedRuntime {
 public:
  virtual ~gatewayPairedRuntime() = default;
  // Listens for visitors on the tunnel address at the pairing port, the listener bound to
  // the VPN interface: "tcp4" or "tcp6".
  virtual Error listen(const std::string& network, const std::string& address, uint16_t port,
                       uint32_t vpn_index) = 0;
  // Only TCP between an allowed visitor source and a pairing endpoint crosses the tunnel:
  // `reply` false for a packet from the tunnel, true for one toward it.
  virtual bool allowsPacket(std::span<const uint8_t> packet, bool reply) = 0;
  // Per published prefix: served directly over the LAN interface.
  virtual std::map<std::string, bool> directRoutes(const Ctx& ctx) = 0;
  virtual LANPairLeaseFeed& leases() = 0;
  // Resets every visitor connection and refuses later ones; the window, or none.
  virtual std::shared_ptr<gatewayPairedResets> abortTransports() = 0;
  // Closes every lease (and its LAN connections), then every listener.
  virtual void close() = 0;
};

// What the factory is given: the validated start and the manager's checks.
struct gatewayPairedStart {
  gatewaySpec spec;
  uint32_t lan_index = 0;
  // Whether the best route to the address is an on-link route of the LAN interface.
  std::function<bool(const netaddr::IPAddr&)> direct_route;
  // The connection's log (may be none): where refused visitors are written.
  std::shared_ptr<const TunnelLog> log;
};

using gatewayPairedFactory = std::function<Result<std::shared_ptr<gatewayPairedRuntime>>(const gatewayPairedStart&)>;

// Set once at program start (before any connection); empty clears it (tests).
void registerGatewayPairedFactory(gatewayPairedFactory factory);
gatewayPairedFactory gatewayPairedFactoryRegistered();

}  // namespace velora
