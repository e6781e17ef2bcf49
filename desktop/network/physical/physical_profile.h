// The physical uplink that carried the machine's traffic before the tunnel took the
// default route: what the route set-up, DNS, recovery and pinned sockets rely on.
//
// Plain data plus pure helpers; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// "dhcp", "static", "unknown" (empty in an IPv6-only profile).
using NetworkConfigMode = std::string;

struct PhysicalNetworkProfile {
  std::string ServiceName;
  std::string InterfaceName;
  int64_t InterfaceIndex = 0;
  std::string InterfaceGUID;
  NetworkConfigMode IPMode;
  NetworkConfigMode DNSMode;
  std::string IPAddress;
  std::string IPv6Address;
  std::string IPv6Router;
  std::string SubnetMask;
  std::string Router;
  std::vector<std::string> DNSServers;
  std::string SSID;
  std::chrono::system_clock::time_point CapturedAt{};

  // Any of ServiceName, InterfaceName, SSID, Router is set.
  bool HasIdentity() const;
  // A ServiceName and DNSMode "dhcp", or "static" with at least one server.
  bool HasUsableDNSRestoreTarget() const;
  friend bool operator==(const PhysicalNetworkProfile&, const PhysicalNetworkProfile&) = default;
};

// The source address sockets bound to the uplink use: the IPv6 address of an IPv6-only
// profile (IPv6 address and no IPv4 router), else the IPv4 address.
std::string physicalSourceAddress(const PhysicalNetworkProfile& profile);

// "%s|%d|%s|%s|%s": name, index, GUID, address (IPv6 in an IPv6-only profile), mask.
std::string windowsPhysicalIdentity(const PhysicalNetworkProfile& profile);

// The shared sentinels (tested by identity, also when wrapped).
inline const Error kErrNoPhysicalRoute = Error::New("No active physical IPv4 default route");
inline const Error kErrSelectedInterfaceUnavailable =
    Error::New("selected network interface is unavailable or has no IPv4 gateway");

}  // namespace velora
