// The route grant of the control service and its strict decoder. A grant binds a set of
// prefixes to this device, this account and this tunnel address for a few seconds; any
// rule it breaks rejects the whole grant with one fixed message (no cause), so a
// hostile or confused service learns nothing and installs nothing. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kRouteSyncMaxResponseBytes = 524288;
inline constexpr int64_t kRouteSyncPollIntervalSeconds = 5;
inline constexpr int64_t kRouteSyncMaxValidSeconds = 15;

struct routeSyncRoute {
  std::string ID;
  std::string Kind;  // "vpn" or "lan"
  std::string AccountID;
  std::string CIDR;
  int64_t Revision = 0;
};

struct routeSyncGrant {
  std::string AccountID;
  std::string DeviceID;
  std::string AssignedIP;
  std::string ConfigVersion;
  int64_t PollIntervalSeconds = 0;
  int64_t ValidForSeconds = 0;
  std::vector<routeSyncRoute> Routes;
};

// What a grant must match: the configured account and device and the tunnel's IPv4.
struct routeSyncGrantExpectation {
  std::string AccountID;
  std::string DeviceID;
  std::string LocalIPv4;
};

// Decodes the envelope {"success": true, "data": grant, "error": ""} and checks every
// rule; no granted prefix may contain a protected address.
Result<routeSyncGrant> decodeRouteSyncGrant(const std::string& body, const routeSyncGrantExpectation& expect,
                                            const std::vector<netaddr::IPAddr>& protected_addrs);

}  // namespace velora
