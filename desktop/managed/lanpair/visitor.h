// The LAN-pair visitor: while the VPN connection is up, loopback listeners for each
// configured forward, every local TCP connection and every local UDP conversation
// carried in its own LAN-pair connection through the tunnel to the paired gateway, and
// the one host route to the gateway's endpoint, owned through the route owner so that a
// crash leaves nothing behind.
//
// The loopback listeners accept any local user of this PC.
//
// Thread model: start and stop run on the session's set-up paths; per TCP listener one
// accept thread and at most 64 handlers; per UDP listener one reader and at most 64
// conversations, each with one return thread. Stop returns once none is left.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/foundation/gateway_config.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/netaddr/ip_address.h"
#include "internal/lanpair/conn.h"
#include "internal/lanpair/paired_tls.h"
#include "internal/runtime/context.h"

namespace velora {

// The route ownership the visitor needs for its one host route; the session connects it
// to a route manager with the device identity "lan-pair-visitor" and the journal
// "visitor-route.json" of the "lan-pairing" state folder.
class LANPairRouteOwner {
 public:
  virtual ~LANPairRouteOwner() = default;
  // Removes what an earlier run left in the journal.
  virtual Error Recover() = 0;
  // Once: the tunnel interface, its IPv4 text, its IPv6 address (may be empty) and the
  // addresses no route of this owner may capture.
  virtual Error Start(const std::string& tun_name, const std::string& local_ipv4, const std::string& local_ipv6,
                      const std::vector<std::string>& protected_addresses) = 0;
  // Exactly these prefixes.
  virtual Error Apply(const Ctx& ctx, const std::vector<std::string>& prefixes) = 0;
  // Withdraws the routes and the journal.
  virtual Error Stop() = 0;
};

// Opens one relay to a forward's target through the gateway.
using LANPairRelayOpener = std::function<Result<std::shared_ptr<lanpair::PairConn>>(const Ctx&)>;

// Most conversations of one UDP listener and the datagrams queued for one.
inline constexpr size_t kLANPairMaxConversations = 64;
inline constexpr size_t kLANPairConversationQueue = 4;

class lanPairVisitorRuntime {
 public:
  explicit lanPairVisitorRuntime(std::shared_ptr<LANPairRouteOwner> route) : route_(std::move(route)) {}
  ~lanPairVisitorRuntime();

  LANPairRouteOwner& route() { return *route_; }
  // A loopback listener (127.0.0.1 or ::1) at `port` for "tcp" or "udp".
  Error listen(const netaddr::IPAddr& loopback, uint16_t port, LANPairRelayOpener opener, const std::string& protocol);
  // Stops every listener in order of opening, then the route owner; the result is the
  // route owner's.
  Error stop();

 private:
  std::shared_ptr<LANPairRouteOwner> route_;
  std::mutex mu_;
  std::vector<std::function<void()>> listeners_;
};

// What a start needs of the tunnel session.
struct LANPairVisitorSession {
  std::string local_ipv4;               // the negotiated tunnel IPv4 text
  std::optional<netaddr::IPAddr> local_ipv6;
  std::string tun_name;
  int64_t tun_index = 0;                // below 1: not found
  std::string server_transport;         // the SSTP server's address as dialled; "" without a connection
  lanpair::PrivateKey identity{};
  // Whether the connection captured at the start is still the current one.
  std::function<bool()> session_current;
  // The connection's log (may be none): where relays the gateway refused are written.
  std::shared_ptr<const TunnelLog> log;
};

// Starts the visitor of `config` on a prepared runtime: the host route, then the
// listeners. On any failure after the route was asked for, the runtime is stopped.
Error startLANPairVisitor(lanPairVisitorRuntime& runtime, const LANPairVisitorConfig& config,
                          const LANPairVisitorSession& session,
                          Clock::duration apply_limit = std::chrono::seconds(15));

// Serves a bound loopback UDP socket (taken over); the stop function cancels, closes the
// socket and returns once the reader and every conversation have ended.
std::function<void()> serveLANPairUDP(int fd, LANPairRelayOpener opener);

}  // namespace velora
