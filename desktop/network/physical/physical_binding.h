// Pinning sockets and resolvers to the selected uplink: which resolvers a pinned lookup
// may use, the per-socket control that re-checks the adapter and binds the socket to it,
// and the process-wide bootstrap resolver list. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/netio/socket_control.h"
#include "desktop/network/physical/physical_profile.h"
#include "desktop/network/physical/physical_selection.h"
#include "internal/runtime/result.h"

namespace velora {

// Resolver entries usable over the uplink: parsable, not loopback, unspecified or
// multicast; a link-local IPv6 entry only with the profile's interface name (its zone
// empty, that name or the decimal index), re-zoned to the name; other zoned entries
// dropped; canonical text, first occurrence wins.
std::vector<std::string> selectedResolverAddresses(const std::vector<std::string>& servers,
                                                   const PhysicalNetworkProfile& profile);

struct TCPSource {
  std::string IP;  // empty: any source
  int Port = 0;
};
// No endpoint for empty text; port 0 with the address (none when it does not parse).
std::optional<TCPSource> physicalTCPSource(const std::string& address);

// The control that, for each socket, reads the adapter afresh (up, hardware, same GUID)
// and pins the socket to it. Fails at once without a usable source, index and GUID:
// "selected Windows interface has no usable IP identity".
Result<physicalSocketControl> selectedPhysicalSocketControl(const PhysicalNetworkProfile& profile,
                                                            LocalAdapterLookup lookup = nullptr);

// The platform part of the control: binds `raw_socket` to the adapter (Linux:
// SO_BINDTODEVICE by name; Windows: the unicast-interface options by index).
Error pinSocketToAdapter(std::string_view network, uintptr_t raw_socket, const windowsLocalAdapter& adapter);

// Windows unicast-interface binding: IPV6_UNICAST_IF (host order) or IP_UNICAST_IF
// (network order; indexes above 0xFFFFFF refused).
Error bindLANPairInterface(uintptr_t raw_socket, int64_t index, bool ipv6);

// The bootstrap DNS servers ("ip:53"), used when the system resolver is bypassed or an
// uplink offers no usable resolver. Process-wide; tests replace it with their responders.
std::vector<std::string> BootstrapDNSServers();
void SetBootstrapDNSServers(std::vector<std::string> servers);

inline const Error kErrPhysicalInterfaceChanged = Error::New("selected Windows network interface is unavailable or changed");

}  // namespace velora
