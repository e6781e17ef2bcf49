// The lease feed of a paired gateway: what the gateway heartbeat hands the local route
// leases after each tick. It lives beside the heartbeat so that the heartbeat and the
// manager can drive a paired gateway built by a layer above them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/runtime/context.h"

namespace velora {

// The control service's view of one route: its identifier and revision.
struct LANPairRouteView {
  std::string id;
  int64_t revision = 0;
};
// Views keyed by the published prefix text as the gateway section lists it.
using LANPairRouteViews = std::map<std::string, LANPairRouteView>;

// What the gateway heartbeat drives, once per tick: before sending, withdrawChanged with
// the views it is about to report as eligible; after a valid acknowledgement, update with
// the approved, tunnel-online routes whose identifier matches the eligible view, and the
// expiry now + 3 x min(interval, 5 s).
class LANPairLeaseFeed {
 public:
  virtual ~LANPairLeaseFeed() = default;
  virtual void withdrawChanged(const LANPairRouteViews& eligible) = 0;
  virtual void update(const LANPairRouteViews& approved, Clock::time_point expiry) = 0;
};

}  // namespace velora
