// The Windows identity record of a gateway journal ("windows"): the boot, the LAN
// address given to WinNAT and the two interfaces (tunnel adapter first, then the LAN
// interface) with the forwarding each had before the gateway and the gateway's own
// forwarding change. Its strict reader and writer, its check against the journal, and
// the return-route ownership template built from it. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/network/gateway/gateway_journal.h"
#include "desktop/network/routesync/route_sync_state.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr const char* kWindowsNATInternalOnly = "internal-only";
inline constexpr const char* kWindowsNATRoutesOnly = "routes-only";

struct windowsGatewayInterface {
  std::string name;    // interface alias, compared case-sensitively
  int64_t index = 0;   // interface index
  std::string before;  // "Enabled" or "Disabled" (the current value in a health snapshot); "" route-only
  std::string phase;   // "", "pending", "changed" or "restored"

  friend bool operator==(const windowsGatewayInterface&, const windowsGatewayInterface&) = default;
};

struct windowsGatewayState {
  std::string boot_id;          // last boot, 100 ns ticks since the year 1, UTC
  std::string external_prefix;  // the LAN's preferred IPv4 address + "/32"; "" route-only
  std::string nat_mode;         // "", "internal-only" or "routes-only"
  std::vector<windowsGatewayInterface> interfaces;

  friend bool operator==(const windowsGatewayState&, const windowsGatewayState&) = default;
};

// Strict: an object of exactly these keys and types (phase and nat_mode optional).
Result<windowsGatewayState> decodeWindowsGatewayState(std::string_view json);
// Keys in the order boot_id, external_prefix, nat_mode (when set), interfaces; each
// interface name, index, before, phase (when set).
std::string encodeWindowsGatewayState(const windowsGatewayState& record);

// The journal's record; an error when absent or unreadable.
Result<windowsGatewayState> windowsGatewayRecord(const gatewayState& journal);
void setWindowsGatewayRecord(gatewayState* journal, const windowsGatewayState& record);

// Whether the record (with the journal's mode) owns no NAT: "routes-only" in the modes
// routed and paired_services.
bool windowsRouteOnly(const gatewayState& journal, const windowsGatewayState& record);

// The record's consistency with the journal: identity, NAT mode by version, external
// address, interface names, forwarding snapshot and phases.
Error validateWindowsGatewayState(const gatewayState& journal);

// 0x8000 | first owner byte << 6 | (second owner byte & 0x3F): 32768 to 49151.
uint32_t windowsGatewayRouteMetric(const std::string& owner);
// The return routes' ownership template: the tunnel alias and its recorded index, the
// VPN addresses and the owner's metric.
routeSyncState windowsGatewayRouteState(const gatewayState& journal);

// "SSTPG_" + owner.
std::string windowsGatewayNATName(const std::string& owner);
// The external prefix the owned NAT carries: "" for "internal-only", else the record's.
std::string windowsExpectedExternalPrefix(const windowsGatewayState& record);

}  // namespace velora
