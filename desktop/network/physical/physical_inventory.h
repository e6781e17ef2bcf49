// Reading the uplink facts from the system: the whole inventory for a selection, one
// adapter afresh for an identity check, and the system resolver list. One file per
// platform (rtnetlink and the resolver configuration on Linux, IP Helper on Windows).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/network/physical/physical_selection.h"
#include "internal/runtime/result.h"

namespace velora {

// The resolver configuration file the Linux reader takes the uplink's resolvers from
// (default /etc/resolv.conf). Process-wide; a test that enters a namespace points it at
// that namespace's file, as its thread keeps the host's mount namespace.
std::string ResolverConfigPath();
void SetResolverConfigPath(std::string path);
// The path set with SetResolverConfigPath, or "" when none was set.
std::string ResolverConfigPathOverride();

// Adapters, IPv4 interfaces, IPv4 addresses and default routes (and the IPv6 facts of the
// IPv6-only profile), read together. On Linux every adapter's DNSServers are the
// resolver configuration's servers.
Result<windowsPhysicalInventory> windowsNativePhysicalSnapshot();

// One adapter read afresh by index.
Result<windowsLocalAdapter> nativeWindowsLocalAdapter(int64_t index);

// The system interface's name and its addresses in system order (IPv4 and IPv6 text).
struct SystemInterfaceAddresses {
  std::string Name;
  std::vector<std::string> Addresses;
};
Result<SystemInterfaceAddresses> systemInterfaceByIndex(int64_t index);

// One interface with its connected prefixes: each of its addresses masked to its prefix
// length ("2001:db8:1::/64"), and the addresses themselves ("2001:db8:1::5"), both in
// the order the system reports them.
struct connectedRouteInterface {
  windowsLocalAdapter Interface;  // index, name, up, hardware
  std::vector<std::string> Prefixes;
  std::vector<std::string> Addresses;
};
// The interface named `name` and its connected prefixes; the lookup and address errors
// of the system come back as they are.
Result<connectedRouteInterface> readConnectedRouteInterface(const std::string& name);
// The prefixes and addresses of `address_prefixes` ("address/length" texts); a text that
// does not parse as a prefix is skipped.
connectedRouteInterface connectedRouteInterfaceOf(windowsLocalAdapter adapter,
                                                  const std::vector<std::string>& address_prefixes);
// The system's records behind it: the interface by name, and its addresses with their
// prefix lengths as "address/length" texts in system order.
Result<windowsLocalAdapter> systemInterfaceByName(const std::string& name);
Result<std::vector<std::string>> systemInterfaceAddressPrefixes(int64_t index);

// The uplink's resolvers: the resolver configuration file's servers, or, while a session
// owns that file, the servers the session replaced (from the DNS journal).
Result<std::vector<std::string>> getCurrentSystemDNSLive();
// The resolver configuration file's servers as they are now, whoever wrote them.
Result<std::vector<std::string>> readResolverConfigServers();

// Reads the system's resolvers as they are now, apart from the adapter inventory: the
// resolver file on Linux. None on Windows, where the inventory's adapter servers are
// read live already.
using LiveDnsReader = std::function<Result<std::vector<std::string>>()>;
LiveDnsReader liveSystemDNSReader();

// The "nameserver" entries of a resolver configuration text, in order.
std::vector<std::string> ParseResolvConfServers(std::string_view text);

}  // namespace velora
