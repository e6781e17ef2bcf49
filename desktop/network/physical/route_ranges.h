// IPv4 route arithmetic shared by the route users: the fewest CIDR blocks that cover a set
// of targets (or everything outside it), and the capture prefixes of a tunnel that cannot
// use split default routes. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/runtime/result.h"

namespace velora {

// Targets are IPv4 addresses (a /32) or prefixes; blank ones are ignored. Fails with
// "invalid IPv4 exclusion %q" for anything else (IPv6, IPv4-mapped, /0), and, without
// complement, with "IPv4 exclusions would replace the physical default route" when they
// cover all IPv4 space.
Result<std::vector<std::string>> ipv4RouteRanges(const std::vector<std::string>& targets, bool complement);

// One system interface as the route code sees it: addresses as prefixes ("10.0.0.2/24").
struct routeSyncInterface {
  std::string Name;
  int64_t Index = 0;
  bool Up = false;
  std::vector<std::string> Addresses;
};

// Every system interface with its parsable address prefixes, in the system's order.
Result<std::vector<routeSyncInterface>> inspectRouteSyncInterfaces();

// What the tunnel must capture: all IPv4 space except `bypass` (exclude routes, the server,
// protected local networks), IPv6 entries dropped.
struct CapturePrefixInputs {
  std::vector<std::string> exclude_routes;
  std::vector<std::string> extra_targets;
  std::string resolved_server_ip;
  bool protect_local_network = false;
  bool auto_detect_local = false;
  std::vector<std::string> local_networks;
  std::string tun_name;
};
Result<std::vector<std::string>> ipv4CapturePrefixesFrom(const CapturePrefixInputs& inputs,
                                                         const std::vector<routeSyncInterface>& interfaces);

}  // namespace velora
