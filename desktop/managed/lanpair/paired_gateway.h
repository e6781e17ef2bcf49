// The running paired LAN gateway: it listens on its tunnel address for LAN-pair
// connections of the visitors it was given keys for, and relays each accepted one to
// exactly one granted LAN service, only while the control service leases the published
// prefix that holds the service.
//
// What the gateway manager owns (journal, return routes, state lock, packet admission)
// stays there; this part is built from the manager's checks as plain functions.
//
// Thread model: one accept thread per listener and one handler per accepted connection
// (at most 64 per listener), each with the relay's two threads. The lease feed is driven
// by the heartbeat thread. Lock order: the transport lock guards only its table and is
// never held while calling out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/foundation/keyed_log.h"
#include "desktop/managed/lanpair/pair_refusal.h"
#include "desktop/managed/lanpair/reset_window.h"
#include "desktop/managed/lanpair/route_leases.h"
#include "internal/netaddr/ip_address.h"
#include "internal/lanpair/paired_tls.h"
#include "internal/lanpair/protocol.h"
#include "internal/netio/socket_control.h"
#include "internal/runtime/context.h"

namespace velora {

// Why the gateway denies a visitor's request (each reaches the visitor as the deny reply).
inline const Error kErrLANTargetNotGranted = Error::New("LAN target is not authorized on this gateway");
inline const Error kErrLANRouteNotApproved = Error::New("LAN route has no current server approval");
inline const Error kErrLANRouteChanged = Error::New("authorized LAN interface or direct route changed");

// One granted LAN service: address, port and IP protocol number (6 or 17).
struct PairedServiceGrant {
  netaddr::IPAddr address;
  uint16_t port = 0;
  int protocol = 6;
};

// What the paired gateway asks of its host.
struct PairedGatewayEnv {
  // The LAN interface still exists with the index found at start and is up.
  std::function<bool()> lanInterfaceUp;
  // The best route to the address is an on-link route of the LAN interface.
  std::function<bool(const netaddr::IPAddr&)> directRoute;
  // Opens a connection into the LAN, bound to the LAN interface ("tcp4", "udp6"...).
  std::function<Result<std::shared_ptr<lanpair::PairConn>>(const Ctx&, const std::string& network,
                                                             const netaddr::IPAddr&, uint16_t port)>
      dialLAN;
  // The connection's log (may be none): where refused visitors are written.
  std::shared_ptr<const TunnelLog> log;
};

struct PairedGatewaySettings {
  std::vector<netaddr::IPPrefix> sources;   // allowed visitor sources
  std::vector<std::string> published;         // published prefixes, canonical text
  std::vector<PairedServiceGrant> grants;
};

class pairedLANGateway {
 public:
  pairedLANGateway(PairedGatewaySettings settings, lanpair::PairedTlsConfig tls, PairedGatewayEnv env);
  ~pairedLANGateway();
  pairedLANGateway(const pairedLANGateway&) = delete;
  pairedLANGateway& operator=(const pairedLANGateway&) = delete;

  // The lease table, which the heartbeat feeds.
  LANPairLeaseFeed& leases() { return routes_; }

  // Listens on `network` ("tcp4"/"tcp6") at address:port through `control` and serves
  // it; the listener is stopped by close.
  Error listen(const std::string& network, const netaddr::IPAddr& address, uint16_t port,
               const physicalSocketControl& control);

  // One accepted connection from `remote` (a non-blocking socket taken over).
  void handleConnection(const Ctx& ctx, int fd, const netaddr::IPAddr& remote, uint16_t remote_port,
                        const std::function<void()>& authenticated);

  // Opens the LAN side of a request: the grant, the lease, the route, then the dial.
  Result<std::shared_ptr<lanpair::PairConn>> dial(const Ctx& ctx, const lanpair::Target& target);

  // Per published prefix: every grant address in it has its direct route.
  std::map<std::string, bool> directRoutes(const Ctx& ctx);

  // Resets every visitor connection (zero linger) and refuses later ones: gives the
  // window in which their resets may leave through the tunnel, or none when there are
  // none. For a stop while the tunnel stays up.
  std::shared_ptr<pairedLANGatewayResets> abortTransports();

  // Closes every lease (and so every LAN connection), then every listener.
  void close();

 private:
  using Remote = std::pair<std::string, uint16_t>;
  bool trackTransport(const Remote& remote, const std::shared_ptr<lanpair::PairConn>& transport);
  void untrackTransport(const Remote& remote, const lanpair::PairConn* transport);
  bool allowedSource(const netaddr::IPAddr& remote) const;

  const PairedGatewaySettings settings_;
  const lanpair::PairedTlsConfig tls_;
  const PairedGatewayEnv env_;
  lanPairRouteLeases routes_;
  LANPairRefusalLog refusals_;
  std::mutex stop_mu_;
  std::vector<std::function<void()>> stops_;
  std::vector<LANPairPeer> endpoints_;  // under stop_mu_
  std::mutex transport_mu_;
  std::optional<std::map<Remote, std::shared_ptr<lanpair::PairConn>>> transports_{std::in_place};
};

}  // namespace velora
