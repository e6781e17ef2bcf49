/*
 * Validates the tunnel's IPv6 address and MTU, and builds the PowerShell text that applies them.
 * The script builder inserts its arguments as given, so the address has to pass checkTunnelIPv6
 * first.
 */
#include "desktop/network/tun/tun_ipv6.h"

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {

Error checkTunnelIPv6(const std::string& address, int mtu) {
  const Error bad = Error::New("invalid IPv6 tunnel address or MTU");
  auto ip = netaddr::ParseIPAddr(address);
  if (!ip || ip->is4 || ip->Is4In6() || !ip->zone.empty() || mtu < kMinIPv6MTU) return bad;
  const auto& b = ip->bytes;
  // Matches fe80::/10: the mask keeps the second byte's top two bits, so fe80 to febf match and
  // fec0 does not.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  const std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip->IsUnspecified() || ip->IsMulticast() || link_local || b == loopback) return bad;
  return Error();
}

// With -ErrorAction Stop, a failed MTU step ends the script before the address is added.
std::string windowsTunIPv6Script(int interface_index, int mtu, const std::string& address) {
  // By index: the cmdlets read -InterfaceAlias as a wildcard pattern, which could match
  // other adapters than the tunnel's.
  return Sprintf(
      "Set-NetIPInterface -InterfaceIndex %d -AddressFamily IPv6 -NlMtuBytes %d -DadTransmits 0 -RouterDiscovery "
      "Disabled -PolicyStore ActiveStore -ErrorAction Stop; New-NetIPAddress -InterfaceIndex %d -IPAddress '%s' "
      "-PrefixLength 128 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null",
      interface_index, mtu, interface_index, address);
}

}  // namespace velora
