/*
 * Turns an upstream server's settings into a connected socket. The port, bootstrap address and
 * main bind address are checked first, so a bad value there fails before any lookup or connection.
 * Then one of three routes is taken: straight to the bootstrap address, IPv4 followed by IPv6 with
 * separate sources, or all addresses of the host from one source. Every route shares the caller's
 * deadline, so time spent on one attempt is gone for the next.
 */
#include "internal/dnspolicy/upstream_dial.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "internal/netio/dialer.h"
#include "internal/netaddr/host_port.h"
#include "internal/dnspolicy/socket_address.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

// Connects to each address in turn, as a dialer does for a name with several addresses.
Result<std::unique_ptr<UpstreamSocket>> ConnectAny(const Ctx& ctx, SocketKind kind,
                                                   const std::vector<netaddr::IPAddr>& targets, uint16_t port,
                                                   const std::optional<netaddr::IPAddr>& local,
                                                   const physicalSocketControl& control, Clock::time_point deadline) {
  // Returned as is only for an empty target list; otherwise the caller gets the error of the last
  // address tried.
  Error last = Error::New("no address to connect to");
  for (const netaddr::IPAddr& target : targets) {
    auto sock = UpstreamSocket::Connect(ctx, kind, target, port, local, control, deadline);
    // A finished context ends the loop, as further addresses would be tried for a caller that has
    // given up.
    if (sock.ok() || ctx->Done()) return sock;
    last = sock.error();
  }
  return last;
}

// A name is looked up as the dialers do, within the exchange's deadline and context:
// a silent system resolver costs the exchange its own time, not a thread for good.
Result<std::vector<netaddr::IPAddr>> Targets(const Ctx& ctx, const std::string& host, int family,
                                    Clock::time_point deadline) {
  // A literal skips the lookup and ignores family, so callers ask for a single family only when
  // the host is a name.
  if (auto literal = netaddr::ParseIPAddr(host)) return std::vector<netaddr::IPAddr>{*literal};
  // The service "0" is a placeholder: AddressesOf drops ports, and the real one is passed to the
  // connect step.
  auto found = LookUpHost(ctx, host, "0", socketaddr::LookupHints(family), deadline);
  if (!found.ok()) return found.error();
  std::vector<netaddr::IPAddr> out = socketaddr::AddressesOf(found->get());
  // Entries that are neither IPv4 nor IPv6 are skipped, so a successful lookup can still leave
  // nothing.
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

}  // namespace

Result<std::optional<netaddr::IPAddr>> upstreamBindAddress(const std::string& bindAddr) {
  if (bindAddr.empty()) return std::optional<netaddr::IPAddr>();
  auto addr = netaddr::ParseIPAddr(bindAddr);
  if (!addr || addr->IsUnspecified()) return kErrInvalidBindAddress;
  return std::optional<netaddr::IPAddr>(*addr);
}

Result<std::optional<netaddr::IPAddr>> upstreamBootstrapAddress(const std::string& bootstrap) {
  if (bootstrap.empty()) return std::optional<netaddr::IPAddr>();
  auto addr = netaddr::ParseIPAddr(bootstrap);
  if (!addr || addr->IsUnspecified() || addr->IsMulticast()) return kErrInvalidBootstrapAddress;
  return std::optional<netaddr::IPAddr>(*addr);
}

Result<std::unique_ptr<UpstreamSocket>> dialUpstream(const Ctx& ctx, const UpstreamServerSettings& server,
                                                     SocketKind kind, Clock::time_point deadline) {
  auto split = netaddr::SplitHostPort(server.Addr);
  if (!split) return Errorf("address %s: missing port in address", server.Addr);
  // Checked in the wide type before narrowing; 65536 cast to uint16_t would become 0.
  const long long portNumber = netaddr::PortNumber(split->port);
  if (portNumber < 1 || portNumber > 65535) return Errorf("address %s: invalid port", server.Addr);
  const auto port = static_cast<uint16_t>(portNumber);
  auto bootstrap = upstreamBootstrapAddress(server.BootstrapAddress);
  if (!bootstrap.ok()) return bootstrap.error();
  auto local = upstreamBindAddress(server.BindAddr);
  if (!local.ok()) return local.error();

  // The name is never resolved here, but the port still comes from Addr: dns.example:853 is
  // reached at the bootstrap address on port 853.
  if (*bootstrap) return ConnectAny(ctx, kind, {**bootstrap}, port, *local, server.Control, deadline);
  const bool named = !netaddr::ParseIPAddr(split->host).has_value();
  // Needs a name, since a literal has just one family, and two different sources.
  if (named && !server.AlternateBindIPv6.empty() && !server.BindAddr.empty() &&
      server.AlternateBindIPv6 != server.BindAddr) {
    auto v4 = Targets(ctx, split->host, 4, deadline);
    if (v4.ok()) {
      auto sock = ConnectAny(ctx, kind, *v4, port, *local, server.Control, deadline);
      if (sock.ok() || ctx->Done()) return sock;
    } else if (ctx->Done()) {
      return ctx->Err();
    }
    // Parsed only after IPv4 has failed, so an invalid alternate address goes unreported while
    // IPv4 works.
    auto local6 = upstreamBindAddress(server.AlternateBindIPv6);
    if (!local6.ok()) return local6.error();
    auto v6 = Targets(ctx, split->host, 6, deadline);
    if (!v6.ok()) return v6.error();
    return ConnectAny(ctx, kind, *v6, port, *local6, server.Control, deadline);
  }
  auto targets = Targets(ctx, split->host, 0, deadline);
  if (!targets.ok()) return targets.error();
  return ConnectAny(ctx, kind, *targets, port, *local, server.Control, deadline);
}

}  // namespace velora::dnspolicy
