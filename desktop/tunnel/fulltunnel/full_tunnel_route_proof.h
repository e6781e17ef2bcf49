// The full tunnel's proof to the route ownership service: which routes of the system
// table belong to the full tunnel, so that a granted prefix they cover is no conflict.
// A capture route counts only when the journal of this boot owns it on the very tunnel
// adapter and the table holds it exactly once, unchanged; an IPv6 route only when it is
// one of the connection's tunnel IPv6 routes.
//
// Pure function; the predicate it returns holds its own copies and may be called from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/network/routes/route_journal_state.h"
#include "desktop/tunnel/fulltunnel/full_tunnel_route_policy.h"
#include "internal/runtime/result.h"

namespace velora {

// One row of the system's route table as the ownership service lists it.
struct FullTunnelOSRoute {
  std::string Prefix;  // "0.0.0.0/1", "2000::/3"
  std::string Store = "ActiveStore";
  std::string Device;
  int64_t InterfaceIndex = 0;
  std::string Gateway;
  std::string Protocol;
  int64_t Metric = 0;
  bool Complex = false;  // several next hops or other attributes the proof does not model
};

struct FullTunnelProofInput {
  const advancedFullTunnelPolicy* policy = nullptr;  // null: nothing is claimed
  std::string tunGUIDNow;                            // the GUID of TUNIndex looked up again
  std::string tunDevice;                             // the tunnel adapter's name
  windowsRouteJournalState journal;
  std::string currentBootID;
  std::vector<FullTunnelOSRoute> osRoutes;
  std::vector<FullTunnelOSRoute> tunnelIPv6Routes;  // the connection's own IPv6 routes
};

// True for (route, granted prefix) when the route is strictly shorter than the grant,
// contains it, and is the full tunnel's own.
using FullTunnelRouteClaim = std::function<bool(const FullTunnelOSRoute& route, const std::string& granted)>;

Result<FullTunnelRouteClaim> advancedManagedRouteProof(const FullTunnelProofInput& input);

}  // namespace velora
