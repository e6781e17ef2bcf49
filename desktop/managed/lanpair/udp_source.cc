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

namespace velora {

bool IsLoopbackSource(const UdpSource& source) {
  std::optional<dnspolicy::SocketPeer> peer = dnspolicy::socketaddr::PeerOf(source.address.data());
  if (!peer) return false;
  const dnspolicy::IPAddr& a = peer->address;
  if (a.is4 || a.Is4In6()) return a.bytes[a.is4 ? 0 : 12] == 127;
  static const std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kLoopback6;
}

std::string SourceKey(const UdpSource& source) {
  return std::string(reinterpret_cast<const char*>(source.address.data()), static_cast<size_t>(source.length));
}

}  // namespace velora
