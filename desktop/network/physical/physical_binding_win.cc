/*
 * Binds a Winsock socket to an adapter by interface index. The pin picks the address family from
 * the network name and hands over to the binding function, whose error message carries the Winsock
 * code when the option is refused.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "desktop/network/physical/physical_binding.h"
#include "internal/runtime/format.h"

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 31
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

namespace velora {

Error bindLANPairInterface(uintptr_t raw_socket, int64_t index, bool ipv6) {
  const SOCKET s = static_cast<SOCKET>(raw_socket);
  if (ipv6) {
    const DWORD value = static_cast<DWORD>(index);
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      return Errorf("set IPv6 unicast interface: Winsock error %d", static_cast<int64_t>(::WSAGetLastError()));
    }
    return {};
  }
  if (index > 0xFFFFFF || index < 0) return Error::New("LAN pairing requires a valid Windows IPv4 interface index");
  // Network order puts the index in the high bytes: on a little-endian machine 12 (0x0000000C)
  // becomes 0x0C000000.
  const DWORD value = htonl(static_cast<u_long>(index));
  if (::setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return Errorf("set IPv4 unicast interface: Winsock error %d", static_cast<int64_t>(::WSAGetLastError()));
  }
  return {};
}

Error pinSocketToAdapter(std::string_view network, uintptr_t raw_socket, const windowsLocalAdapter& adapter) {
  // Names other than these two, such as "udp4", take the IPv4 option.
  const bool ipv6 = network == "tcp6" || network == "udp6";
  return bindLANPairInterface(raw_socket, adapter.Index, ipv6);
}

}  // namespace velora
