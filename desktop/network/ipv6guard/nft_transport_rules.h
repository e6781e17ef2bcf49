// The scoped transport guard as nftables rules: an owner-bound table whose output and
// input chains let the SSTP connection's TCP 5-tuple, the link's ICMPv6 control and
// DHCPv6 pass on the transport interface and drop every other IPv6 packet. Loopback
// stays outside. IPv4-mapped traffic leaves as IPv4 on Linux and needs no rule. Pure.
#pragma once

#include <string>
#include <vector>

#include "desktop/network/ipv6guard/ipv6_guard_backend.h"

namespace velora {

struct NftTransportPlan {
  std::string table;  // "velorix-ipv6-transport-<32 hex>"
  legacyIPv6Transport transport;
  int64_t ifindex = 0;
  std::vector<std::string> neighbors;  // the link's neighbour prefixes
};

// One transaction that creates the table with "flags owner" (fails when it exists).
std::string nftTransportGuardCommands(const NftTransportPlan& plan);

}  // namespace velora
