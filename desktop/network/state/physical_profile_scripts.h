// The two PowerShell scripts that detect a physical uplink with cmdlets, and the
// reading of what they print.
//
// The IPv4 script prints the best physical IPv4 default route's adapter (skipping the
// tunnel adapter); the IPv6 script the best hardware adapter with an IPv6 default
// route and a global address, optionally only the adapter with a given GUID. Both print
// one compressed JSON object with the keys of windowsPhysicalProfileRecord. Text from
// outside goes into the scripts only as single-quoted literals. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// One adapter as the scripts print it (JSON keys are the field names; the IPv6 script
// prints no PrefixLength and no DHCP).
struct windowsPhysicalProfileRecord {
  std::string InterfaceAlias;
  int64_t InterfaceIndex = 0;
  std::string InterfaceGUID;
  std::string IPAddress;
  int64_t PrefixLength = 0;
  std::string Gateway;
  std::string DHCP;
  std::vector<std::string> DNSServers;
};

// The IPv4 profile script for a tunnel adapter name.
std::string windowsPhysicalProfileScript(const std::string& tunnel_adapter_name);
// The IPv6 uplink script; an empty GUID matches any adapter.
std::string windowsIPv6PhysicalProfileScript(const std::string& adapter_guid);

// Decodes a script's output (keys it does not know are ignored). Failure:
// "parse Windows physical profile: <decoder message>".
Result<windowsPhysicalProfileRecord> parseWindowsPhysicalProfile(const std::string& output);

// An IPv6 uplink record accepted for use, with addresses in their standard text form
// and the GUID normalised.
struct WindowsIPv6Uplink {
  std::string InterfaceAlias;
  int64_t InterfaceIndex = 0;
  std::string InterfaceGUID;
  std::string IPv6Address;
  std::string IPv6Router;
  std::vector<std::string> DNSServers;  // as printed; the caller filters resolvers
};

// Accepts a record of the IPv6 script only with a global unicast address that is not
// IPv4-mapped, a specified gateway (link-local is fine), a positive index, an alias, a
// usable GUID and, when `wanted_guid` is given, that GUID. Otherwise
// "invalid Windows IPv6 physical profile".
Result<WindowsIPv6Uplink> acceptWindowsIPv6ProfileRecord(const windowsPhysicalProfileRecord& record,
                                                         const std::string& wanted_guid);

}  // namespace velora
