// The platform's IPv6 guard pieces: the persistent rule's backend (nftables on Linux, the
// Windows Firewall on Windows) and the scoped transport guard (an owner-bound nftables
// table on Linux, a dynamic filtering-platform session on Windows).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/network/ipv6guard/ipv6_guard_backend.h"
#include "desktop/network/state/network_powershell.h"

namespace velora {

std::unique_ptr<windowsIPv6GuardBackend> newPlatformIPv6GuardBackend(const NetworkCommandHooks& hooks);

// One interface as the transport guard matches the local address against it.
struct TransportInterfaceRow {
  std::string Name;
  int64_t Index = 0;
  bool Up = false;
  std::vector<std::string> Addresses;  // prefixes ("2001:db8::2/64")
};

// One IPv6 route row as the neighbour prefixes are taken from it.
struct TransportRouteRow {
  uint64_t Interface = 0;   // LUID on Windows, interface index on Linux
  std::string Destination;  // prefix text
  std::string NextHop;      // "::" on-link
};

// The system readers the transport guard needs (replaceable in tests).
struct TransportGuardSystem {
  std::function<Result<std::vector<TransportInterfaceRow>>()> interfaces;
  std::function<Result<std::vector<TransportRouteRow>>()> ipv6Routes;
};

// The index of the one up interface that holds the local address (its zone, when given,
// must name the interface or its index). "ambiguous IPv6 transport interface" or "IPv6
// transport interface is absent" otherwise.
Result<int64_t> transportInterfaceIndex(const std::vector<TransportInterfaceRow>& rows, const std::string& local);

// The neighbour prefixes of interface `id`, in table order without repeats: a global
// next hop as a /128, else the global destination of an on-link route (1..128 bits).
std::vector<std::string> transportNeighbors(const std::vector<TransportRouteRow>& rows, uint64_t id);

// Builds, commits and verifies a scoped transport guard.
TransportGuardCreation newWindowsIPv6TransportGuard(const legacyIPv6Transport& transport,
                                                    const TransportGuardSystem& system);

}  // namespace velora
