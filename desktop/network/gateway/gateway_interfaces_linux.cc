#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "desktop/network/gateway/gateway_interfaces.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

int PrefixBits(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

}  // namespace

Result<std::vector<gatewayInterface>> listGatewayInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Errorf("list interfaces: %s", std::strerror(errno));
  std::vector<gatewayInterface> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    auto it = std::find_if(out.begin(), out.end(), [&](const gatewayInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back({a->ifa_name, if_nametoindex(a->ifa_name), (a->ifa_flags & IFF_UP) != 0,
                     (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
      // push_back may have moved the elements, so the old iterator cannot be used.
      it = out.end() - 1;
    }
    // The interface stays listed, with no address from this entry.
    if (a->ifa_addr == nullptr) continue;
    const int bits = PrefixBits(a->ifa_netmask);
    std::optional<netaddr::IPAddr> address;
    if (a->ifa_addr->sa_family == AF_INET) {
      address = netaddr::IPAddrFromBytes(
          {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr), 4});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      address = netaddr::IPAddrFromBytes(
          {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr), 16});
    }
    if (address && bits >= 0) it->addresses.push_back(netaddr::FormatIPAddr(*address) + "/" + std::to_string(bits));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace velora
