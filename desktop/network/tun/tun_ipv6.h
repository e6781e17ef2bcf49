// The adapter's IPv6 side when PPP negotiated IPv6: the negotiated global address as a
// /128 without duplicate address detection, an MTU of at least 1280, and no router
// discovery on the adapter (the tunnel's routes come from this program).
#pragma once

#include <string>

#include "internal/runtime/error.h"

namespace velora {

inline constexpr int kMinIPv6MTU = 1280;

// "invalid IPv6 tunnel address or MTU" unless `address` is a global unicast IPv6
// address (not IPv4-mapped) and `mtu` is at least 1280.
Error checkTunnelIPv6(const std::string& address, int mtu);

// The Windows script for the adapter's interface index, the MTU and the address.
std::string windowsTunIPv6Script(int interface_index, int mtu, const std::string& address);

// Applies a checked address and MTU to the named adapter.
Error platformConfigureTunIPv6(const std::string& adapter, const std::string& address, int mtu);

}  // namespace velora
