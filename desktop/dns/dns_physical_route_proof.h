// The routes the strict full tunnel's DNS path needs before anything else: the route
// plan split so that the server routes and every route covering a physical DNS target
// go first, and the proof, read back from the system's route table, that each such
// target leaves through the physical adapter (the longest matching prefix decides).
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "desktop/network/physical/physical_profile.h"
#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routes/route_journal_state.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

struct DnsPhysicalRoutePlans {
  std::vector<windowsRouteIntent> first;   // server routes and routes covering a target
  std::vector<windowsRouteIntent> second;  // everything else, in plan order
};

// Targets are IPv4 addresses (not 0.0.0.0); each must be covered by an intent.
Result<DnsPhysicalRoutePlans> partitionAdvancedDNSPhysicalPlans(const std::vector<windowsRouteIntent>& intents,
                                                                const std::vector<std::string>& targets);

// Every target's longest-prefix routes in "ActiveStore" must all be the profile's
// adapter (index and GUID) via its IPv4 router or on-link.
Error verifyAdvancedDNSPhysicalRoutes(const std::vector<windowsOwnedRoute>& routes,
                                      const std::vector<std::string>& targets, const PhysicalNetworkProfile& profile);

}  // namespace velora
