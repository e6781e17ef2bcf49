/*
 * Opens the TCP and UDP sockets of LAN pairing, for dialling and for listening. Both paths get
 * their socket from one helper, which runs the caller's control on it before any bind or connect,
 * so that whatever the control sets is in place from the start. A guard then holds the descriptor
 * until the last step has succeeded, and its release hands ownership to the caller. Bind, connect
 * and listen errors name the step and the address.
 */
#include "desktop/managed/lanpair/dial.h"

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

#include <cstring>

#include "internal/dnspolicy/socket_address.h"
#include "internal/lanpair/target.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// A socket of the network's family and kind, passed through `control` for the endpoint.
Result<int> ControlledSocket(const std::string& network, const std::string& endpoint,
                             const physicalSocketControl& control) {
  // The last character picks the family and the prefix picks the kind: "udp6" gives AF_INET6 with
  // SOCK_DGRAM, "tcp4" gives AF_INET with SOCK_STREAM. Other names are not refused here; they fall
  // through to IPv4 and TCP.
  const bool v6 = !network.empty() && network.back() == '6';
  const bool udp = network.rfind("udp", 0) == 0;
  Result<int> fd = NewSocket(v6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM);
  if (!fd.ok() || !control) return fd;
  if (Error err = control(network, endpoint, static_cast<uintptr_t>(*fd))) {
    // No guard holds the socket yet, so it is closed by hand.
    CloseSocket(*fd);
    return err;
  }
  return fd;
}

}  // namespace

Result<int> DialLANPairSocket(const Ctx& ctx, const std::string& network, const netaddr::IPAddr& address,
                              uint16_t port, const physicalSocketControl& control,
                              const std::optional<netaddr::IPAddr>& local) {
  const std::string target = lanpair::FormatEndpoint(address, port);
  Result<int> fd = ControlledSocket(network, target, control);
  if (!fd.ok()) return fd.error();
  SocketGuard guard(*fd);
  if (local) {
    sockaddr_storage bind_to;
    // Port 0 fixes only the source address and leaves the choice of port to the system.
    const int length = dnspolicy::socketaddr::ToSockaddr(*local, 0, &bind_to);
    if (Error err = BindSocket(*fd, reinterpret_cast<sockaddr*>(&bind_to), static_cast<size_t>(length))) {
      return Errorf("bind %s: %w", netaddr::FormatIPAddr(*local), err);
    }
  }
  sockaddr_storage to;
  const int length = dnspolicy::socketaddr::ToSockaddr(address, port, &to);
  // A context without a deadline gives the largest time point, which means no time limit.
  const Clock::time_point deadline = ctx->Deadline().value_or(Clock::time_point::max());
  if (Error err = ConnectSocket(ctx, *fd, reinterpret_cast<sockaddr*>(&to), static_cast<size_t>(length), deadline)) {
    return Errorf("dial %s %s: %w", network, target, err);
  }
  if (network.rfind("tcp", 0) == 0) SetNoDelay(*fd);
  return guard.release();
}

Result<std::shared_ptr<lanpair::PairConn>> DialLANPair(const Ctx& ctx, const std::string& network,
                                                        const netaddr::IPAddr& address, uint16_t port,
                                                        const physicalSocketControl& control,
                                                        const std::optional<netaddr::IPAddr>& local) {
  Result<int> fd = DialLANPairSocket(ctx, network, address, port, control, local);
  if (!fd.ok()) return fd.error();
  return std::shared_ptr<lanpair::PairConn>(std::make_shared<lanpair::SocketConn>(*fd, network.rfind("tcp", 0) == 0));
}

Result<int> ListenLANPair(const std::string& network, const netaddr::IPAddr& address, uint16_t port,
                          const physicalSocketControl& control) {
  const std::string text = lanpair::FormatEndpoint(address, port);
  Result<int> fd = ControlledSocket(network, text, control);
  if (!fd.ok()) return fd.error();
  SocketGuard guard(*fd);
  const int on = 1;
  (void)::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  // This must come before the bind. It keeps an IPv6 socket off IPv4, so a separate IPv4 socket
  // can use the same port.
  if (!address.is4) (void)::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_storage at;
  const int length = dnspolicy::socketaddr::ToSockaddr(address, port, &at);
  if (Error err = BindSocket(*fd, reinterpret_cast<sockaddr*>(&at), static_cast<size_t>(length))) {
    return Errorf("listen %s: %w", text, err);
  }
  // A UDP socket is ready once bound; only TCP needs a listen queue, here of 128.
  if (network.rfind("tcp", 0) == 0) {
    if (Error err = ListenSocket(*fd, 128)) return Errorf("listen %s: %w", text, err);
  }
  return guard.release();
}

}  // namespace velora
