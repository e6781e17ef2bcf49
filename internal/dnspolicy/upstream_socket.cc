#include "internal/dnspolicy/upstream_socket.h"

#include <string>

namespace velora::dnspolicy {

std::string SocketNetworkName(SocketKind kind, const IPAddr& remote) {
  std::string name = kind == SocketKind::kUdp ? "udp" : "tcp";
  name += remote.is4 || remote.Is4In6() ? "4" : "6";
  return name;
}

std::string SocketAddressText(const IPAddr& address, uint16_t port) {
  std::string host = FormatIPAddr(address);
  if (!address.is4) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace velora::dnspolicy
