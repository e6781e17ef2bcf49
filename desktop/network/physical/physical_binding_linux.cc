#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "desktop/network/physical/physical_binding.h"
#include "internal/runtime/format.h"

namespace velora {

Error pinSocketToAdapter(std::string_view, uintptr_t raw_socket, const windowsLocalAdapter& adapter) {
  // Binding by device keeps the route lookup, and so the source, on the uplink.
  const int fd = static_cast<int>(raw_socket);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, adapter.Alias.c_str(),
                   static_cast<socklen_t>(adapter.Alias.size())) != 0) {
    return Errorf("bind socket to %s: %s", adapter.Alias, std::strerror(errno));
  }
  return {};
}

Error bindLANPairInterface(uintptr_t raw_socket, int64_t index, bool ipv6) {
  // Linux takes both unicast-interface options in network byte order.
  const int fd = static_cast<int>(raw_socket);
  if (!ipv6 && index > 0xFFFFFF) return Error::New("LAN pairing requires a valid Windows IPv4 interface index");
  const uint32_t value = htonl(static_cast<uint32_t>(index));
  const int rc = ipv6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value)
                      : ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value);
  if (rc != 0) return Error::New(std::strerror(errno));
  return {};
}

}  // namespace velora
