/*
 * Walks the getifaddrs list once and turns its IPv4 and IPv6 entries into 16-byte keys. Entries of
 * other families are passed over, and a failed call gives an empty vector.
 */
#include <ifaddrs.h>
#include <netinet/in.h>


#include "desktop/dns/local_addresses.h"

namespace velora {

std::vector<AddressKey> MachineAddresses() {
  std::vector<AddressKey> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so this comes before sa_family is read.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.push_back(AddressKeyV4(reinterpret_cast<const uint8_t*>(&in->sin_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      out.push_back(AddressKeyV6(reinterpret_cast<const uint8_t*>(&in6->sin6_addr)));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace velora
