// The machine's own IPv4 networks (the local interface inventory) that the full tunnel
// keeps off the tunnel: rows from the strict native inventory, from the PowerShell query's
// records, or from a plain scan of connected interfaces. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/network/physical/physical_selection.h"
#include "internal/runtime/result.h"

namespace velora {

// One IPv4 address of a local interface.
struct LocalInterface {
  int64_t InterfaceIndex = 0;
  std::string InterfaceGUID;  // normalised
  std::string Name;
  std::string IP;
  std::string Network;  // "192.168.1.0/24"
  std::string Gateway;
  friend bool operator==(const LocalInterface&, const LocalInterface&) = default;
};

// The PowerShell query: every up interface's IPv4 addresses as compressed JSON records.
std::string windowsLocalInterfacesQuery();

// The query's output read strictly: UTF-8 text, one record or an array of records; a
// record with a partial identity fails the whole parse, records without an alias or an
// IPv4 address are dropped.
Result<std::vector<LocalInterface>> parseWindowsInterfaceRecords(std::string_view output);

// The native inventory's rows of up adapters with addresses, each adapter re-read by the
// reader and held to the inventory's identity; any doubt fails the whole inventory.
Result<std::vector<LocalInterface>> windowsLocalInterfacesFromSnapshot(const std::string& excluded_name,
                                                                       const LocalAdapterLookup& reader,
                                                                       const windowsPhysicalInventory& inventory);

// Drops loopback, tunnel, container and bridge names, the session's adapter, rows without
// an address or network, and link-local (169.254.) addresses.
bool isValidLocalInterface(const LocalInterface& row, const std::string& tun_name);

// "a.b.c.d/n" with the host bits cleared, or "" when `ip` is not IPv4 or n is out of range.
std::string IPv4NetworkOf(const std::string& ip, int64_t prefix_length);

}  // namespace velora
