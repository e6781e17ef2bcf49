// IPv4 route specs (destination, netmask, gateway, interface, metric) as the Windows route interfaces describe them.
//
// A `windowsRouteSpec` is one IPv4 route in dotted text form (destination, netmask,
// gateway) with its interface index and metric. The builders turn a user-facing target
// (an address or a CIDR) into a checked spec; `newWindowsSplitDefaultRoutes` gives the
// pair 0.0.0.0/1 and 128.0.0.0/1 that covers IPv4 without replacing the physical
// default route; `windowsRoutePrefix` gives the canonical prefix text that identifies
// a route for ownership. The row checks of the generic owned-route journal
// (`routePrefix`, `ownedRoute::validate`) live here too.
//
// Pure functions: they read nothing from the system. Thread-safe. Portable.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

struct windowsRouteSpec {
  std::string Destination;
  std::string Netmask;
  std::string Gateway;  // "0.0.0.0" for an on-link route
  int InterfaceIndex = 0;
  int Metric = 0;

  friend bool operator==(const windowsRouteSpec&, const windowsRouteSpec&) = default;
};

// "{Destination:10.0.0.0 Netmask:255.0.0.0 Gateway:0.0.0.0 InterfaceIndex:12 Metric:1}"
std::string FormatPlusV(const windowsRouteSpec& spec);

// The two halves of IPv4 through `interfaceIndex`, metric 1 unless given.
Result<std::vector<windowsRouteSpec>> newWindowsSplitDefaultRoutes(int interfaceIndex,
                                                                   std::optional<int> metric = std::nullopt);
// A spec from a target ("192.0.2.7" or "10.0.0.0/8") and a gateway ("0.0.0.0" on-link).
Result<windowsRouteSpec> newWindowsRouteSpec(std::string target, std::string gateway, int interfaceIndex,
                                             int metric);
// Destination and netmask of a target (taken without trimming).
Result<std::pair<std::string, std::string>> windowsIPv4Target(const std::string& target);
Error validateWindowsRouteSpec(const windowsRouteSpec& spec);
// "10.0.0.0/8": destination masked by the (contiguous) netmask and the mask length.
Result<std::string> windowsRoutePrefix(const windowsRouteSpec& spec);

// Generic owned-route journal: "default" → "0.0.0.0/0", address → /32, prefix → masked.
Result<std::string> routePrefix(const std::string& prefix);

// One row of the generic owned-route journal, as far as its check reads it.
struct ownedRoute {
  std::string Prefix;
  std::string Gateway;
  std::string Interface;
  int Index = 0;

  Error validate() const;
};

}  // namespace velora
