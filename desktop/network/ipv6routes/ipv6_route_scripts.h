// The PowerShell texts of the IPv6 capture routes on Windows (run by the
// "-EncodedCommand" runner) and the reader of the route inventory they print.
// Portable and pure; tested as text.
#pragma once

#include <string>
#include <vector>

#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"

namespace velora {

// One New-NetRoute per prefix of the batch, in the active store with protocol NetMgmt.
std::string windowsIPv6RouteAddScript(const std::vector<std::string>& prefixes, int64_t ifIndex, int metric);
// Every IPv6 route of the active and the persistent store as one compact JSON list.
std::string windowsIPv6RouteInventoryScript();
// Every IPv6 address of the active store as a compact JSON list of IfIndex and Prefix.
std::string windowsIPv6AddressInventoryScript();
Result<std::vector<ipv6InterfaceAddress>> parseWindowsIPv6AddressInventory(const std::string& output);
// The inventory's rows (Table is the store); "parse IPv6 route inventory: %w" otherwise.
Result<std::vector<ipv6OSRoute>> parseWindowsIPv6RouteInventory(const std::string& output);

}  // namespace velora
