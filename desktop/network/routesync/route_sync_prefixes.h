// The prefix rules of synchronized routes: what a grant, a journal and the OS route layer
// accept as a route of the tunnel adapter, with the limits that bound every grant.
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kRouteSyncMaxRoutes = 512;
inline constexpr size_t kRouteSyncMaxRoutesPerFamily = 256;

// One normalised prefix: the masked prefix and its canonical text ("10.20.0.0/16").
struct routeSyncPrefix {
  netaddr::IPPrefix prefix;
  std::string text;
  bool is4() const { return prefix.addr.is4; }
};

// The canonical text of a prefix (address masked to its length).
std::string routeSyncPrefixText(const netaddr::IPPrefix& prefix);
// The prefix masked to its length.
netaddr::IPPrefix routeSyncMasked(const netaddr::IPPrefix& prefix);
// Whether two prefixes of one family share any address.
bool routeSyncOverlaps(const netaddr::IPPrefix& a, const netaddr::IPPrefix& b);
// Whether `address` lies inside `prefix` (same family only).
bool routeSyncContains(const netaddr::IPPrefix& prefix, const netaddr::IPAddr& address);
// Whether the prefix is a host route (32 bits for IPv4, 128 for IPv6).
bool routeSyncIsHost(const netaddr::IPPrefix& prefix);

// The IPv4 rules shared with the LAN gateway: canonical unicast networks of length 1 to
// 32, none overlapping 0.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/3 or another.
Result<std::vector<routeSyncPrefix>> routeSyncIPv4GatewayPrefixes(const std::vector<std::string>& texts);

// Normalises and checks a grant's prefix set: at most 512 in all and 256 per family,
// IPv6 only inside 2000::/3 or fc00::/7 and canonical, no overlaps. IPv4 prefixes come
// first, then IPv6, each in the order given.
Result<std::vector<routeSyncPrefix>> routeSyncPrefixes(const std::vector<std::string>& texts);

}  // namespace velora
