// Choosing the uplink from an inventory of adapters, interfaces, addresses and default
// routes. Pure functions over the lists a platform reader fills (IP Helper tables on
// Windows, rtnetlink dumps on Linux); any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/network/physical/physical_profile.h"
#include "desktop/network/state/physical_profile_scripts.h"
#include "internal/runtime/result.h"

namespace velora {

// IANA interface types of the adapters the selection looks at.
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePPP = 23;
inline constexpr uint32_t kIfTypeLoopback = 24;
inline constexpr uint32_t kIfTypeTunnel = 131;

struct windowsPhysicalAdapterRecord {
  int64_t Index = 0;
  uint64_t LUID = 0;
  uint32_t IfType = 0;  // IANA type: 23 PPP, 24 software loopback
  std::string Alias;
  std::string GUID;  // normalised; set for adapters that carry an IPv4 default route
  bool Up = false;
  bool DHCPEnabled = false;
  bool Hardware = false;  // not loopback, PPP, TUN/TAP or another virtual tunnel
  std::vector<std::string> DNSServers;
};

struct windowsPhysicalIPInterfaceRecord {
  int64_t Index = 0;
  uint64_t LUID = 0;
  bool Connected = false;
  uint32_t Metric = 0;
};

struct windowsPhysicalAddressRecord {
  int64_t Index = 0;
  uint64_t LUID = 0;
  std::string IPAddress;
  int PrefixLength = 0;
  bool Preferred = false;
  bool SkipAsSource = false;
  bool Dynamic = false;  // a lease with a finite lifetime (how Linux tells DHCP)
};

struct windowsPhysicalDefaultRouteRecord {
  int64_t Index = 0;
  uint64_t LUID = 0;
  std::string Gateway;
  uint32_t Metric = 0;
};

// IPv6 facts for the IPv6-only profile: ::/0 routes and global addresses.
struct PhysicalIPv6Route {
  int64_t Index = 0;
  std::string Gateway;
  uint32_t Metric = 0;
};
struct PhysicalIPv6Address {
  int64_t Index = 0;
  std::string IPAddress;
  bool Preferred = false;
  int PrefixLength = 128;  // the on-link prefix of the address
};

struct windowsPhysicalInventory {
  std::vector<windowsPhysicalAdapterRecord> Adapters;
  std::vector<windowsPhysicalIPInterfaceRecord> Interfaces;
  std::vector<windowsPhysicalAddressRecord> Addresses;
  std::vector<windowsPhysicalDefaultRouteRecord> Routes;
  std::vector<PhysicalIPv6Route> IPv6Routes;
  std::vector<PhysicalIPv6Address> IPv6Addresses;
};

// Live facts of one adapter, read afresh by index.
struct windowsLocalAdapter {
  int64_t Index = 0;
  uint64_t LUID = 0;
  uint32_t IfType = 0;
  std::string GUID;
  std::string Alias;
  bool Up = false;
  bool Hardware = false;
};
using LocalAdapterLookup = std::function<Result<windowsLocalAdapter>(int64_t index)>;

// The best default route's record; index 0 considers every interface.
Result<windowsPhysicalProfileRecord> selectWindowsPhysicalProfileAtIndex(const std::string& tunnel_name,
                                                                         int64_t index,
                                                                         const windowsPhysicalInventory& inventory);

// The profile of a selected record (addresses re-written, mask from the prefix length).
Result<PhysicalNetworkProfile> windowsPhysicalProfileFromRecord(const windowsPhysicalProfileRecord& record);

// Usable resolvers: trimmed, parsable, not loopback, multicast, unspecified or a site-local
// default; first occurrence only; IPv4 before IPv6, each in the text it came in.
std::vector<std::string> windowsPhysicalResolvers(const std::vector<std::string>& servers);

// The profile of the adapter with `guid`: the inventory's default-route choice at its
// index, confirmed against a live lookup.
Result<PhysicalNetworkProfile> windowsManualPhysicalProfile(const std::string& tunnel_name, const std::string& guid,
                                                            const LocalAdapterLookup& lookup,
                                                            const windowsPhysicalInventory& inventory);

// The IPv6-only profile: the lowest-metric ::/0 route of an up hardware adapter (with
// `guid` when given) whose link has a preferred global address (lowest in text order).
// Failure: "IPv6 physical route missing or ambiguous".
Result<PhysicalNetworkProfile> selectIPv6PhysicalProfile(const std::string& guid,
                                                         const windowsPhysicalInventory& inventory);

}  // namespace velora
