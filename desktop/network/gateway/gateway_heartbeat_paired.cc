// The heartbeat's part in the mode "paired_services": the local route leases of the
// paired gateway follow the acknowledgements, and only routes served directly over the
// LAN interface are leased. A tick that is not acknowledged renews nothing, so the
// leases lapse on their own.
#include <algorithm>

#include "desktop/network/gateway/gateway_heartbeat.h"

namespace velora {

namespace {
constexpr std::chrono::seconds kPairedIntervalCap{5};
}  // namespace

LANPairRouteViews gatewayPairedDirectRoutes(gatewayPairedRuntime& paired, const Ctx& ctx,
                                            const std::vector<gatewayRouteReportView>& selected) {
  const std::map<std::string, bool> served =
      paired.directRoutes(gatewayHeartbeatSubcontext(ctx, std::chrono::seconds(2), 2));
  LANPairRouteViews direct;
  for (const gatewayRouteReportView& v : selected) {
    auto it = served.find(v.cidr);
    if (v.tunnel_online && it != served.end() && it->second) direct[v.cidr] = {v.id, v.revision};
  }
  // Whatever the rest of the tick brings, a lease that is no longer eligible ends now.
  paired.leases().withdrawChanged(direct);
  return direct;
}

void gatewayPairedGrant(const LANPairRouteViews& direct, const gatewayRouteReportView& element,
                        LANPairRouteViews* granted) {
  auto it = direct.find(element.cidr);
  if (element.tunnel_online && element.approval_state == "approved" && it != direct.end() &&
      it->second.id == element.id) {
    (*granted)[element.cidr] = {element.id, element.revision};
  }
}

std::chrono::seconds gatewayPairedRenew(gatewayPairedRuntime& paired, const LANPairRouteViews& granted,
                                        std::chrono::seconds interval) {
  const std::chrono::seconds cap = std::min(interval, kPairedIntervalCap);
  paired.leases().update(granted, Clock::now() + 3 * cap);
  return cap;
}

}  // namespace velora
