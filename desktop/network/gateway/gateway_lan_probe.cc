/*
 * Tests whether a LAN host accepts a TCP connection from this machine's own LAN address. The
 * target is validated against the CIDR, LANSource picks the local address, and the socket is bound
 * to it before connecting; no payload is sent. Socket, bind and connect failures share one
 * message, while the earlier steps return their own.
 */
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

#include "desktop/network/gateway/gateway_lan_probe.h"

#include "desktop/foundation/gateway_rules.h"
#include "desktop/network/gateway/gateway_interfaces.h"
#include "internal/dnspolicy/socket_address.h"
#include "internal/netio/socket_ops.h"

namespace velora {
namespace {

const Error kProbeFailed = Error::New("gateway LAN TCP probe failed");
constexpr auto kProbeTimeLimit = std::chrono::seconds(2);

// The first address of the LAN interface (up, not loopback) whose network holds the
// target; the target must not be one of this machine's own addresses.
Result<netaddr::IPAddr> LANSource(const std::string& interface_name, const netaddr::IPAddr& target) {
  auto interfaces = listGatewayInterfaces();
  if (!interfaces.ok()) return Error::New("cannot inspect local addresses before probing LAN");
  // Only collected at first: every interface must be searched for the target before a source is
  // chosen, since a later one may own it.
  std::vector<netaddr::IPPrefix> candidates;
  for (const gatewayInterface& itf : *interfaces) {
    for (const std::string& text : itf.addresses) {
      auto prefix = netaddr::ParseIPPrefix(text);
      if (!prefix) continue;
      if (prefix->addr.is4 == target.is4 && prefix->addr.bytes == target.bytes) {
        return Error::New("health target is a local interface address, not a LAN host");
      }
      if (itf.name == interface_name && itf.up && !itf.loopback && prefix->addr.is4 == target.is4) {
        candidates.push_back(*prefix);
      }
    }
  }
  for (const netaddr::IPPrefix& p : candidates) {
    if (gatewayPrefixContains(p, target)) return p.addr;
  }
  return Error::New("health target is not a distinct host on the configured LAN");
}

}  // namespace

Error probeGatewayLAN(const Ctx& ctx, const std::string& interface_name, const std::string& cidr,
                      const std::string& target) {
  auto parsed = validateGatewayProbeTarget(cidr, target);
  if (!parsed.ok()) return parsed.error();
  const auto& [address, port] = *parsed;
  auto source = LANSource(interface_name, address);
  if (!source.ok()) return source.error();
  sockaddr_storage from{}, to{};
  // Port 0 lets the system choose the local port.
  const int from_length = dnspolicy::socketaddr::ToSockaddr(*source, 0, &from);
  const int to_length = dnspolicy::socketaddr::ToSockaddr(address, port, &to);
  Result<int> fd = NewSocket(address.is4 ? AF_INET : AF_INET6, SOCK_STREAM);
  if (!fd.ok()) return kProbeFailed;
  // A failed bind skips the connect, so no probe leaves from another address.
  const bool connected =
      BindSocket(*fd, reinterpret_cast<const sockaddr*>(&from), static_cast<size_t>(from_length)).ok() &&
      ConnectSocket(ctx, *fd, reinterpret_cast<const sockaddr*>(&to), static_cast<size_t>(to_length),
                    Clock::now() + kProbeTimeLimit)
          .ok();
  // Closed before either result is returned, so a failed probe does not leak the socket.
  const bool closed = CloseSocket(*fd);
  if (!connected) return kProbeFailed;
  return closed ? Error() : Error::New("close gateway LAN probe");
}

}  // namespace velora
