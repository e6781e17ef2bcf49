/*
 * Moves datagrams through the shared socket helpers and classifies their senders. The address and
 * length filled in by a receive are what a reply, the loopback check and the table key work from,
 * so a UdpSource must be received into first.
 */
#include "desktop/managed/lanpair/udp_source.h"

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

#include "internal/dnspolicy/socket_address.h"
#include "internal/netio/socket_ops.h"

namespace velora {

long ReceiveUdpFrom(int fd, uint8_t* buffer, size_t size, UdpSource* from) {
  // Holds the buffer's capacity going in and the address's real size coming out.
  size_t length = sizeof from->address;
  bool truncated = false;
  const long n = SocketRecvFrom(fd, buffer, size, &truncated, reinterpret_cast<sockaddr*>(from->address.data()), &length);
  from->length = static_cast<int>(length);
  return n;
}

long SendUdpTo(int fd, const uint8_t* data, size_t size, const UdpSource& to) {
  return SocketSendTo(fd, data, size, reinterpret_cast<const sockaddr*>(to.address.data()),
                      static_cast<size_t>(to.length));
}

bool IsLoopbackSource(const UdpSource& source) {
  std::optional<dnspolicy::SocketPeer> peer = dnspolicy::socketaddr::PeerOf(source.address.data());
  if (!peer) return false;
  const netaddr::IPAddr& a = peer->address;
  if (a.is4 || a.Is4In6()) return a.bytes[a.is4 ? 0 : 12] == 127;
  static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kLoopback6;
}

std::string SourceKey(const UdpSource& source) {
  return std::string(reinterpret_cast<const char*>(source.address.data()), static_cast<size_t>(source.length));
}

}  // namespace velora
