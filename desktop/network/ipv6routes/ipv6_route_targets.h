// Target lists of the route builders: which targets are IPv6, the prefixes that carry
// all IPv6 into the tunnel minus what must stay on the physical network, and the IPv6
// endpoints of an SSTP connection that itself runs over IPv6. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/network/ipv6guard/ipv6_guard_backend.h"
#include "internal/runtime/result.h"

namespace velora {

// A CIDR prefix, or an address as a host prefix (zone dropped), masked; the flag says
// IPv6 and not IPv4-mapped. Unparsable: an empty prefix and false.
std::pair<std::string, bool> ipv6RoutePrefix(const std::string& target);

// The targets without those that ipv6RoutePrefix calls IPv6, in order.
std::vector<std::string> physicalIPv4Targets(const std::vector<std::string>& targets);

// "::/1" and "8000::/1" minus the IPv6 targets and the IPv6 addresses (as /128s).
Result<std::vector<std::string>> tunnelIPv6Prefixes(const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& addresses);

// The two ends of a TCP connection as "host:port" texts ("[2001:db8::1]:443").
struct TransportEndpoints {
  bool tcp = true;
  std::string local;
  std::string remote;
};

// The connection's IPv6 ends, none when it runs over IPv4 (an IPv4-mapped server
// counts as IPv4). Errors: "SSTP transport is unavailable" (no connection), "SSTP
// transport is not a TCP socket", "incomplete IPv6 SSTP socket identity".
Result<std::optional<legacyIPv6Transport>> tunnelOuterIPv6(const std::optional<TransportEndpoints>& connection);

}  // namespace velora
