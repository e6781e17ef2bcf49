// The control service's gateway endpoints on an HttpsServiceDouble: gateway-routes
// (POST reports a prefix and answers a pending route view; GET lists the device's
// routes) and gateway-heartbeat (acknowledges each report with its sequence and the
// current view of every reported route). Tests approve routes, break answers on
// purpose and read what the gateway sent.
//
// Test-only; thread-safe (handlers run on the double's threads).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/https_service_double.h"

namespace velora::testsupport {

class ControlGatewayEndpoints {
 public:
  ControlGatewayEndpoints(HttpsServiceDouble& service, std::string account_id, std::string device_id);

  // Approves every reported route with the tunnel online (views become "active").
  void ApproveAll();
  // The heartbeat's reply for the next requests: interval and lease time.
  void SetHeartbeatTimes(int64_t interval_seconds, int64_t lease_seconds);
  // Replaces the heartbeat's reply body (given the request body) from now on.
  void SetHeartbeatReply(std::function<std::string(const std::string& request_body)> reply);
  // Answers the next POST of gateway-routes number `n` (1-based) with HTTP `status`.
  void FailReport(int n, int status);

  // Heartbeat request bodies, in order.
  std::vector<std::string> heartbeats() const;
  // The view of a route as JSON text.
  std::string ViewJSON(const std::string& cidr) const;

 private:
  struct Route {
    std::string id;
    std::string cidr;
    std::string interface_name;
    std::string mode;
    bool approved = false;
  };
  std::string ViewLocked(const Route& route, bool with_health) const;

  std::string account_id_;
  std::string device_id_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<std::string> heartbeats_;
  int64_t interval_ = 30;
  int64_t lease_ = 120;
  int reports_ = 0;
  std::map<int, int> report_failures_;
  std::function<std::string(const std::string&)> heartbeat_reply_;
};

}  // namespace velora::testsupport
