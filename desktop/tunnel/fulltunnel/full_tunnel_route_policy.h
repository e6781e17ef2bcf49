// The full tunnel's route decisions, apart from the system calls that carry them out:
// the bypass plan made before any grant (server and exclusion blocks through the
// physical router, none on an IPv6-only uplink, no remote DNS upstream inside a bypass)
// and the check, at every grant, that the journaled routes still stand exactly once,
// the capture routes on the very tunnel adapter, all of this boot.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/foundation/dns_proxy_config.h"
#include "desktop/network/physical/physical_profile.h"
#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routes/route_journal_state.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// The full tunnel of one connection, as prepared (and, once activated, active).
struct advancedFullTunnelPolicy {
  std::vector<std::string> capturePrefixes;  // empty: "0.0.0.0/1" and "128.0.0.0/1"
  PhysicalNetworkProfile Physical;
  int64_t TUNIndex = 0;
  std::string TUNGUID;  // normalised
  bool Active = false;

  std::vector<std::string> captureSet() const;
};

struct AdvancedBypassPlan {
  std::vector<windowsRouteIntent> intents;  // "server" blocks, then "exclude" blocks
  // Targets added to the configuration's exclude_routes for this session.
  std::vector<std::string> sessionExclusions;
};

struct AdvancedBypassInput {
  PhysicalNetworkProfile physical;
  bool ipv6OnlyUplink = false;
  std::vector<std::string> protectedAddresses;  // the transport's own addresses
  std::string serverIP;
  std::vector<std::string> dnsTargets;     // addresses the DNS physical path needs
  std::vector<std::string> excludeRoutes;  // the configuration's exclude_routes
  DnsProxyConfig dnsProxy;                 // for its remote upstreams
};

// The journal entries of the physical bypass and the session's added exclusions.
Result<AdvancedBypassPlan> planAdvancedBypassRoutes(const AdvancedBypassInput& input);

// The journal against the route inventory: no pending entry, every entry present
// unchanged exactly once, every "vpn" entry a capture prefix on the tunnel adapter
// on-link, and as many as the capture set; a journal of another boot fails.
Error verifyAdvancedFullTunnelRoutes(const advancedFullTunnelPolicy& policy, const windowsRouteJournalState& journal,
                                     const std::string& currentBootID, const std::vector<windowsOwnedRoute>& inventory);

}  // namespace velora
