/*
 * Answers questions about a captured profile from its fields alone: whether it names an uplink,
 * whether its DNS can be put back, and which source address and identity text it has.
 */
#include "desktop/network/physical/physical_profile.h"

#include "internal/runtime/format.h"

namespace velora {

bool PhysicalNetworkProfile::HasIdentity() const {
  return !ServiceName.empty() || !InterfaceName.empty() || !SSID.empty() || !Router.empty();
}

bool PhysicalNetworkProfile::HasUsableDNSRestoreTarget() const {
  if (ServiceName.empty()) return false;
  // A static mode without servers leaves nothing to put back, and "unknown" or an empty mode gives
  // false.
  return DNSMode == "dhcp" || (DNSMode == "static" && !DNSServers.empty());
}

std::string physicalSourceAddress(const PhysicalNetworkProfile& p) {
  if (!p.IPv6Address.empty() && p.Router.empty()) return p.IPv6Address;
  return p.IPAddress;
}

std::string windowsPhysicalIdentity(const PhysicalNetworkProfile& p) {
  const std::string address = (!p.IPv6Address.empty() && p.Router.empty()) ? p.IPv6Address : p.IPAddress;
  return Sprintf("%s|%d|%s|%s|%s", p.InterfaceName, p.InterfaceIndex, p.InterfaceGUID, address, p.SubnetMask);
}

}  // namespace velora
