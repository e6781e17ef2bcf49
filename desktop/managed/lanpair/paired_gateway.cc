#include "desktop/managed/lanpair/paired_gateway.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "desktop/managed/lanpair/dial.h"
#include "desktop/managed/lanpair/sockets.h"
#include "internal/dnspolicy/socket_address.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"


namespace velora {
namespace {

// The remote of an accepted socket, IPv4-mapped addresses unmapped.
bool RemoteOf(int fd, netaddr::IPAddr* address, uint16_t* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  std::optional<dnspolicy::SocketPeer> peer = dnspolicy::socketaddr::PeerOf(&ss);
  if (!peer) return false;
  *address = peer->address;
  if (address->Is4In6()) *address = *netaddr::IPAddrFromBytes(std::span<const uint8_t>(address->bytes).subspan(12, 4));
  *port = peer->port;
  return true;
}

}  // namespace

pairedLANGateway::pairedLANGateway(PairedGatewaySettings settings, lanpair::PairedTlsConfig tls, PairedGatewayEnv env)
    : settings_(std::move(settings)),
      tls_(std::move(tls)),
      env_(std::move(env)),
      routes_(settings_.published),
      refusals_(env_.log) {}

pairedLANGateway::~pairedLANGateway() { close(); }

Error pairedLANGateway::listen(const std::string& network, const netaddr::IPAddr& address, uint16_t port,
                               const physicalSocketControl& control) {
  Result<int> listener = ListenLANPair(network, address, port, control);
  if (!listener.ok()) return Errorf("listen on paired gateway tunnel address: %w", listener.error());
  auto handler = [this](const Ctx& ctx, int fd, const std::function<void()>& authenticated) {
    netaddr::IPAddr remote;
    uint16_t remote_port = 0;
    if (!RemoteOf(fd, &remote, &remote_port)) {
      CloseSocket(fd);
      return;
    }
    handleConnection(ctx, fd, remote, remote_port, authenticated);
  };
  std::function<void()> stop = serveLANPairTCP(*listener, std::move(handler), LANPairPeers::kAuthenticate);
  std::lock_guard<std::mutex> lock(stop_mu_);
  stops_.push_back(std::move(stop));
  endpoints_.emplace_back(netaddr::FormatIPAddr(address), port);
  return {};
}

bool pairedLANGateway::allowedSource(const netaddr::IPAddr& remote) const {
  for (const netaddr::IPPrefix& source : settings_.sources) {
    if (PrefixContains(source, remote)) return true;
  }
  return false;
}

void pairedLANGateway::handleConnection(const Ctx& ctx, int fd, const netaddr::IPAddr& remote, uint16_t remote_port,
                                        const std::function<void()>& authenticated) {
  const std::string source = LANPairEndpointText(remote, remote_port);
  if (!allowedSource(remote)) {
    CloseSocket(fd);  // before any TLS byte is answered
    refusals_.GatewayRefused(source, "", LANPairRefusal::kSourceNotAllowed);
    return;
  }
  const Remote key{netaddr::FormatIPAddr(remote), remote_port};
  const lanpair::PairConn* tracked = nullptr;
  bool admitted = false;
  Error served = lanpair::Serve(ctx, fd, &tls_, [&](const Ctx& setup, const lanpair::DialRequest& request)
                                           -> Result<std::shared_ptr<lanpair::PairConn>> {
    Result<std::shared_ptr<lanpair::PairConn>> lan = dial(setup, request.target);
    if (!lan.ok()) {
      if (!ctx->Done()) {
        refusals_.GatewayRefused(source, LANPairEndpointText(request.target.Address, request.target.Port),
                                 LANPairDialRefusal(lan.error()));
      }
      return lan.error();
    }
    if (!trackTransport(key, request.transport)) {
      (*lan)->Abort();
      return kErrClosedConn;
    }
    tracked = request.transport.get();
    return lan;
  }, [&] {
    admitted = true;
    if (authenticated) authenticated();
  });
  if (tracked) untrackTransport(key, tracked);
  // A stop of the gateway ends handshakes too; that is no refusal.
  if (served && !admitted && !ctx->Done()) {
    refusals_.GatewayRefused(source, "", LANPairHandshakeRefusal(served, true));
  }
}

Result<std::shared_ptr<lanpair::PairConn>> pairedLANGateway::dial(const Ctx& ctx, const lanpair::Target& target) {
  const int protocol = target.Protocol == "udp" ? 17 : 6;
  bool granted = false;
  for (const PairedServiceGrant& grant : settings_.grants) {
    granted = granted || (grant.protocol == protocol && grant.port == target.Port &&
                          grant.address.is4 == target.Address.is4 && grant.address.bytes == target.Address.bytes);
  }
  if (!granted) return kErrLANTargetNotGranted;
  std::shared_ptr<lanPairRouteLease> lease = routes_.lease(target.Address);
  if (!lease) return kErrLANRouteNotApproved;
  // The set-up ends with the lease or at its deadline, whichever comes first.
  const Ctx setup = Context::WithDeadline(ctx, lease->setupDeadline());
  ScopedOnDone end_with_lease(lease->ctx(), [setup] { setup->Cancel(); });
  if (lease->ctx()->Done() || setup->Done()) return kErrLANRouteApprovalExpired;
  if (!env_.lanInterfaceUp() || !env_.directRoute(target.Address)) {
    return kErrLANRouteChanged;
  }
  const std::string network = target.Protocol + (target.Address.is4 ? "4" : "6");
  Result<std::shared_ptr<lanpair::PairConn>> conn = env_.dialLAN(setup, network, target.Address, target.Port);
  if (!conn.ok()) return conn.error();
  Result<std::shared_ptr<lanpair::PairConn>> tracked = lease->track(*conn);
  if (!tracked.ok()) (*conn)->Abort();
  return tracked;
}

std::map<std::string, bool> pairedLANGateway::directRoutes(const Ctx& ctx) {
  std::map<std::string, bool> result;
  if (!env_.lanInterfaceUp()) return result;
  std::map<std::string, bool> reachable;  // each address consulted once
  for (const PairedServiceGrant& grant : settings_.grants) {
    const std::string text = netaddr::FormatIPAddr(grant.address);
    if (!reachable.count(text)) reachable[text] = !ctx->Done() && env_.directRoute(grant.address);
  }
  for (const std::string& published : settings_.published) {
    std::optional<netaddr::IPPrefix> prefix = netaddr::ParseIPPrefix(published);
    bool any = false, all = true;
    for (const PairedServiceGrant& grant : settings_.grants) {
      if (!prefix || !PrefixContains(*prefix, grant.address)) continue;
      any = true;
      all = all && reachable[netaddr::FormatIPAddr(grant.address)];
    }
    result[published] = any && all;
  }
  return result;
}

bool pairedLANGateway::trackTransport(const Remote& remote, const std::shared_ptr<lanpair::PairConn>& transport) {
  std::lock_guard<std::mutex> lock(transport_mu_);
  if (!transports_) return false;
  (*transports_)[remote] = transport;
  return true;
}

void pairedLANGateway::untrackTransport(const Remote& remote, const lanpair::PairConn* transport) {
  std::lock_guard<std::mutex> lock(transport_mu_);
  if (!transports_) return;
  auto it = transports_->find(remote);
  if (it != transports_->end() && it->second.get() == transport) transports_->erase(it);
}

std::shared_ptr<pairedLANGatewayResets> pairedLANGateway::abortTransports() {
  std::map<Remote, std::shared_ptr<lanpair::PairConn>> taken;
  {
    std::lock_guard<std::mutex> lock(transport_mu_);
    if (!transports_) return nullptr;
    taken = std::move(*transports_);
    transports_.reset();
  }
  std::vector<LANPairPeer> endpoints;
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    endpoints = endpoints_;
  }
  // The window exists before the first reset leaves.
  auto window = std::make_shared<pairedLANGatewayResets>(std::move(endpoints), std::set<LANPairPeer>{});
  for (auto& [remote, transport] : taken) {
    window->expect(remote);
    // A connection whose linger cannot be set ends with its handler instead.
    if (!transport->Reset()) window->forget(remote);
  }
  if (window->pending() == 0) return nullptr;
  return window;
}

void pairedLANGateway::close() {
  routes_.close();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stops.swap(stops_);
  }
  for (auto& stop : stops) stop();
}

}  // namespace velora
