// The interfaces from GetAdaptersAddresses: the alias (the name PowerShell's
// -InterfaceAlias and the tunnel adapter use), the interface index, the operational
// state, the loopback type and every unicast address with its on-link prefix length.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "desktop/network/gateway/gateway_interfaces.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

constexpr ULONG kAdapterFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
// The documentation's advice for the first call; the list can grow between calls.
constexpr ULONG kFirstBuffer = 15 * 1024;
constexpr ULONG kMaxBuffer = 16 * 1024 * 1024;

std::optional<netaddr::IPAddr> AddressOf(const SOCKET_ADDRESS& a) {
  if (a.lpSockaddr == nullptr) return std::nullopt;
  if (a.lpSockaddr->sa_family == AF_INET && a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    return netaddr::IPAddrFromBytes(
        {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr), 4});
  }
  if (a.lpSockaddr->sa_family == AF_INET6 && a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    return netaddr::IPAddrFromBytes(
        {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr)->sin6_addr), 16});
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<gatewayInterface>> listGatewayInterfaces() {
  ULONG size = kFirstBuffer;
  std::unique_ptr<char[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int call = 0; call < 3 && rc == ERROR_BUFFER_OVERFLOW; ++call) {
    if (size == 0 || size > kMaxBuffer) return Error::New("list interfaces: the adapter list is too large");
    buffer.reset(new char[size]);
    rc = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()),
                              &size);
  }
  std::vector<gatewayInterface> out;
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) return Errorf("list interfaces: Windows error %d", static_cast<int64_t>(rc));
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
    gatewayInterface itf;
    itf.name = a->FriendlyName != nullptr ? WideToUtf8(a->FriendlyName) : "";
    // IfIndex is 0 on an interface without IPv4; its IPv6 index is the same number then.
    itf.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    itf.up = a->OperStatus == IfOperStatusUp;
    itf.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const std::optional<netaddr::IPAddr> address = AddressOf(u->Address);
      if (!address || u->OnLinkPrefixLength > (address->is4 ? 32 : 128)) continue;
      itf.addresses.push_back(netaddr::FormatIPAddr(*address) + "/" + std::to_string(u->OnLinkPrefixLength));
    }
    out.push_back(std::move(itf));
  }
  return out;
}

}  // namespace velora
