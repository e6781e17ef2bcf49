/*
 * Asks the IP Helper library for the best route to an address and accepts it only when it leaves
 * through the given interface, has no next hop and is not a default route. IPv4 and IPv6 take
 * separate paths because they use different procedures and row types. Every failed lookup or call
 * answers false.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>

#include "desktop/foundation/gateway_rules.h"
#include "desktop/network/gateway/gateway_service_route.h"

namespace velora {
namespace {

using GetBestRouteFn = DWORD(WINAPI*)(DWORD, DWORD, PMIB_IPFORWARDROW);
using GetBestInterfaceExFn = DWORD(WINAPI*)(struct sockaddr*, PDWORD);
using GetBestRoute2Fn = DWORD(WINAPI*)(NET_LUID*, NET_IFINDEX, const SOCKADDR_INET*, const SOCKADDR_INET*, ULONG,
                                       PMIB_IPFORWARD_ROW2, SOCKADDR_INET*);

// Looked up at run time, so a system without a procedure answers false.
template <class Fn>
Fn Procedure(const char* name) {
  HMODULE library = GetModuleHandleW(L"iphlpapi.dll");
  // The search is limited to the system directory, and the library is never released, so the
  // returned procedure pointers stay valid.
  if (library == nullptr) library = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

bool IPv4Direct(uint32_t index, const netaddr::IPAddr& address) {
  auto get_best_route = Procedure<GetBestRouteFn>("GetBestRoute");
  if (get_best_route == nullptr) return false;
  DWORD destination = 0;
  std::memcpy(&destination, address.bytes.data(), 4);
  MIB_IPFORWARDROW row{};
  if (get_best_route(destination, 0, &row) != NO_ERROR) return false;
  return row.dwForwardIfIndex == index && row.dwForwardType == 3 && row.dwForwardMask != 0 &&
         (row.dwForwardDest & row.dwForwardMask) == (destination & row.dwForwardMask);
}

bool IPv6Direct(uint32_t index, const netaddr::IPAddr& address) {
  auto get_best_interface = Procedure<GetBestInterfaceExFn>("GetBestInterfaceEx");
  auto get_best_route2 = Procedure<GetBestRoute2Fn>("GetBestRoute2");
  if (get_best_interface == nullptr || get_best_route2 == nullptr) return false;
  SOCKADDR_INET destination{};
  destination.Ipv6.sin6_family = AF_INET6;
  std::memcpy(&destination.Ipv6.sin6_addr, address.bytes.data(), 16);
  DWORD best = 0;
  // The route lookup below is confined to `index` and could find a route there even when the
  // system prefers another interface, so the system's own choice has to match first.
  if (get_best_interface(reinterpret_cast<sockaddr*>(&destination.Ipv6), &best) != NO_ERROR || best != index) {
    return false;
  }
  MIB_IPFORWARD_ROW2 row{};
  SOCKADDR_INET source{};
  if (get_best_route2(nullptr, index, nullptr, &destination, 0, &row, &source) != NO_ERROR) return false;
  const uint8_t zero[16] = {};
  // An unspecified next hop (::) means that the destination is reached directly on the link.
  const bool on_link = row.NextHop.si_family == AF_INET6 && std::memcmp(&row.NextHop.Ipv6.sin6_addr, zero, 16) == 0;
  const int bits = row.DestinationPrefix.PrefixLength;
  if (row.InterfaceIndex != index || row.Loopback || bits <= 0 || bits > 128 || !on_link ||
      row.DestinationPrefix.Prefix.si_family != AF_INET6) {
    return false;
  }
  // A source equal to the destination means the address is this machine's own, not a host on the
  // subnet.
  if (std::memcmp(&source.Ipv6.sin6_addr, address.bytes.data(), 16) == 0) return false;
  netaddr::IPPrefix prefix;
  std::memcpy(prefix.addr.bytes.data(), &row.DestinationPrefix.Prefix.Ipv6.sin6_addr, 16);
  prefix.bits = bits;
  return gatewayPrefixContains(prefix, address);
}

}  // namespace

bool gatewayServiceRouteAllowed(uint32_t interface_index, const netaddr::IPAddr& address) {
  if (interface_index == 0 || !gatewayServiceUnicast(address)) return false;
  return address.is4 ? IPv4Direct(interface_index, address) : IPv6Direct(interface_index, address);
}

}  // namespace velora
