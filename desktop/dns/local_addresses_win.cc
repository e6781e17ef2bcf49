/*
 * Asks Windows for the adapters of both families in one buffer, then flattens their unicast
 * addresses into 16-byte keys. If the list can't be had, the result is empty.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "desktop/dns/local_addresses.h"

namespace velora {

std::vector<AddressKey> MachineAddresses() {
  std::vector<AddressKey> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // rc starts as an overflow so that the first round runs. A call that finds the buffer too small
  // writes the needed length to size, and the next round grows to it; adapters may appear in
  // between, hence several tries.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  // The nodes and their addresses lie inside buffer, which must stay unchanged during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    for (IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        out.push_back(AddressKeyV4(reinterpret_cast<const uint8_t*>(&in->sin_addr)));
      } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        out.push_back(AddressKeyV6(reinterpret_cast<const uint8_t*>(&in6->sin6_addr)));
      }
    }
  }
  return out;
}

}  // namespace velora
