// Server lists of an adapter's DNS, split by address family: the configured list as it
// is written, the checks on lists read back, and the comparison a restore relies on.
//
// Windows reports three site-local IPv6 addresses for an adapter without IPv6 DNS
// servers; such a list counts as having none.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

struct ConfiguredDNS {
  std::vector<std::string> servers;  // IPv4 in canonical text, then IPv6
  bool includes_ipv6 = false;
};

// Trims and parses each entry; unparsable, unspecified or multicast fails with
// "invalid Windows DNS server %q". Duplicates within a family are dropped.
Result<ConfiguredDNS> windowsConfiguredDNS(const std::vector<std::string>& servers);

// Every entry must be an IP address; IPv4 (also IPv4-mapped) and not 0.0.0.0 when only
// IPv4 is owned, not unspecified when both families are. The first offender fails with
// "invalid Windows IPv4 DNS server %q".
Error validateWindowsDNSFamily(const std::vector<std::string>& servers, bool both_families);

// The IPv4 entries (ipv6_side false) or all other entries (true), in list order.
std::vector<std::string> windowsFamilyServers(const std::vector<std::string>& servers, bool ipv6_side);

// An empty list of non-IPv4 entries, or exactly the three site-local placeholders.
bool windowsNoIPv6Servers(const std::vector<std::string>& non_ipv4);

// Equal entry by entry; with both families also equal when the IPv4 entries are and
// neither side has IPv6 servers.
bool windowsRestoredDNSMatches(const std::vector<std::string>& a, const std::vector<std::string>& b,
                               bool both_families);

}  // namespace velora
