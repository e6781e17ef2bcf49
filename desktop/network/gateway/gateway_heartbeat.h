// The gateway heartbeat: while a connection with an enabled LAN gateway is up, every
// few seconds one report to the control service, bound to the live TLS connection by
// its exported keying material (the session binding), with a strictly increasing
// sequence and, per approved route of this gateway, its NAT readiness and the result
// of an optional LAN probe. Only an acknowledgement that passes every check renews
// anything: the accepted sequence, an interval of 2 to 300 s, a lease of 3 intervals to
// 900 s, and a view of every submitted route, unchanged. A heartbeat that is not
// acknowledged renews nothing, so the control service's leases lapse on their own.
//
// One loop thread per started heartbeat; ticks never overlap. The session object is
// used by that thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/network/gateway/gateway_lan_probe.h"
#include "desktop/network/gateway/gateway_pairing.h"
#include "desktop/network/gateway/gateway_reports.h"

namespace velora {

// The checked acknowledgement: the interval until the next report (seconds).
// `matched` (optional) hears every acknowledged element that matches a submitted route.
Result<int64_t> checkGatewayHeartbeatAck(
    std::string_view body, uint64_t sequence, const std::vector<gatewayRouteReportView>& submitted,
    const Config& config, const std::function<void(const gatewayRouteReportView&)>& matched = nullptr);

// The paired mode's part of a tick (gateway_heartbeat_paired.cc). Before the report: the
// selected routes that are tunnel-online and served directly over the LAN interface,
// keyed by prefix; the leases of every other prefix are withdrawn at once.
LANPairRouteViews gatewayPairedDirectRoutes(gatewayPairedRuntime& paired, const Ctx& ctx,
                                            const std::vector<gatewayRouteReportView>& selected);
// For an acknowledged element matching a submitted route: grants it when it is
// tunnel-online, approved and still the direct view of its prefix.
void gatewayPairedGrant(const LANPairRouteViews& direct, const gatewayRouteReportView& element,
                        LANPairRouteViews* granted);
// After a valid acknowledgement: renews the granted leases for 3 x min(interval, 5 s)
// and gives that shorter interval for the next report.
std::chrono::seconds gatewayPairedRenew(gatewayPairedRuntime& paired, const LANPairRouteViews& granted,
                                        std::chrono::seconds interval);

// A child context for one step of a tick: the smaller of `cap` and the time left
// divided by `divisor`.
Ctx gatewayHeartbeatSubcontext(const Ctx& parent, std::chrono::milliseconds cap, int divisor);

struct gatewayHeartbeatDeps {
  std::function<Error(const Ctx&)> health;  // the gateway's health check
  std::function<Error(const Ctx&, const std::string& interface_name, const std::string& cidr,
                      const std::string& target)>
      probe;                              // default: probeGatewayLAN
  controlServiceTransport transport;      // default: sendControlServiceRequest
  // Called after every accepted acknowledgement with the acknowledged routes and the
  // next interval: the lease feed of a paired gateway's route leases.
  std::function<void(const std::vector<gatewayRouteReportView>& acknowledged, std::chrono::seconds interval)>
      acknowledged;
  // The running paired gateway in the mode "paired_services": its leases live on the
  // acknowledgements.
  std::shared_ptr<gatewayPairedRuntime> paired;
};

class gatewayHeartbeatSession {
 public:
  // Identity and configuration, the binding (64 lower-case hex digits) and the endpoint;
  // sends nothing.
  static Result<std::unique_ptr<gatewayHeartbeatSession>> Create(const Config& config, const std::string& binding,
                                                                 gatewayHeartbeatDeps deps);

  // One report; the next interval.
  Result<std::chrono::seconds> tick(const Ctx& ctx);
  // Reports until `ctx` ends; a failed tick goes to `on_error` and keeps the interval.
  void run(const Ctx& ctx, const std::function<void(const Error&)>& on_error);

  uint64_t sequence() const { return sequence_; }

 private:
  gatewayHeartbeatSession() = default;
  Config config_;
  std::string binding_;
  std::string endpoint_;
  uint64_t sequence_ = 0;
  gatewayHeartbeatDeps deps_;
};


}  // namespace velora
