/*
 * Keeps reported routes in memory and serves them through three handlers on the double. A route
 * POST appends an entry, the GET lists them, and a heartbeat is recorded and answered with the
 * current views of the routes it names. Handlers and the test's own calls share this state under
 * mu_. The handlers capture this, so the object must outlive the requests served through it.
 */
#include "testsupport/control_gateway_endpoints.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace velora::testsupport {

ControlGatewayEndpoints::ControlGatewayEndpoints(HttpsServiceDouble& service, std::string account_id,
                                                 std::string device_id)
    : account_id_(std::move(account_id)), device_id_(std::move(device_id)) {
  const std::string routes = "/api/v1/devices/gateway-routes";
  service.Handle("POST", routes, [this](const HttpsRequest& r) {
    std::lock_guard lock(mu_);
    // Counts refused posts too, so route ids can skip numbers: if the first POST fails, the first
    // stored route gets the id ending in 2.
    const int n = ++reports_;
    if (auto f = report_failures_.find(n); f != report_failures_.end()) return HttpsReply::Json(f->second, "{}");
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return HttpsReply::Json(400, "{}");
    char id[33];
    // 32 hex digits and the terminator fill the buffer exactly; report 10 becomes 31 zeros and an
    // "a".
    std::snprintf(id, sizeof id, "%032x", n);
    routes_.push_back({id, body.value("cidr", ""), body.value("interface", ""), body.value("mode", ""), false});
    return HttpsReply::Json(201, ViewLocked(routes_.back(), false));
  });
  service.Handle("GET", routes, [this](const HttpsRequest&) {
    std::lock_guard lock(mu_);
    std::string list = "{\"routes\":[";
    for (size_t i = 0; i < routes_.size(); ++i) list += (i ? "," : "") + ViewLocked(routes_[i], false);
    return HttpsReply::Json(200, list + "]}");
  });
  service.Handle("POST", "/api/v1/devices/gateway-heartbeat", [this](const HttpsRequest& r) {
    std::lock_guard lock(mu_);
    heartbeats_.push_back(r.body);
    // Runs with mu_ held, so the function must not call back into methods that lock it, such as
    // ViewJSON.
    if (heartbeat_reply_) return HttpsReply::Json(200, heartbeat_reply_(r.body));
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    std::string acks;
    for (const auto& reported : body["routes"]) {
      // Acknowledgements follow the order of the request; an id that matches no stored route is
      // left out.
      for (const Route& route : routes_) {
        if (route.id == reported.value("route_id", "")) acks += (acks.empty() ? "" : ",") + ViewLocked(route, true);
      }
    }
    return HttpsReply::Json(200, "{\"accepted_sequence\":" + body["sequence"].dump() +
                                     ",\"heartbeat_interval_seconds\":" + std::to_string(interval_) +
                                     ",\"lease_ttl_seconds\":" + std::to_string(lease_) + ",\"routes\":[" + acks +
                                     "]}");
  });
}

// The caller must hold mu_. An approved route reads "active" in the route list, but "approved"
// with a health object in a heartbeat reply; a pending route looks the same in both.
std::string ControlGatewayEndpoints::ViewLocked(const Route& r, bool with_health) const {
  nlohmann::ordered_json v;
  v["id"] = r.id;
  v["account_id"] = account_id_;
  v["device_id"] = device_id_;
  v["cidr"] = r.cidr;
  v["interface"] = r.interface_name;
  v["mode"] = r.mode;
  v["approval_state"] = r.approved ? "approved" : "pending";
  v["revision"] = 1;
  v["created_at"] = 100;
  v["updated_at"] = r.approved ? 200 : 100;
  v["approved_at"] = r.approved ? 200 : 0;
  v["revoked_at"] = 0;
  v["state"] = r.approved ? (with_health ? "approved" : "active") : "pending";
  v["tunnel_online"] = r.approved;
  v["nat_health_verified"] = false;
  if (with_health && r.approved) {
    v["forwarding_eligible"] = false;
    v["health"] = {{"state", "waiting"}, {"source", "gateway_self_report"}, {"nat_ready", false},
                   {"lan_reachable", false}, {"last_heartbeat_at", 0}, {"expires_at", 0},
                   {"generation", 0}, {"probe_target", ""}};
  }
  return v.dump();
}

// Reaches only the routes stored so far; one reported afterwards starts as pending.
void ControlGatewayEndpoints::ApproveAll() {
  std::lock_guard lock(mu_);
  for (Route& r : routes_) r.approved = true;
}

void ControlGatewayEndpoints::SetHeartbeatTimes(int64_t interval_seconds, int64_t lease_seconds) {
  std::lock_guard lock(mu_);
  interval_ = interval_seconds;
  lease_ = lease_seconds;
}

void ControlGatewayEndpoints::SetHeartbeatReply(std::function<std::string(const std::string&)> reply) {
  std::lock_guard lock(mu_);
  heartbeat_reply_ = std::move(reply);
}

// The number counts from the first POST this object received, not from this call: after three
// reports, 4 fails the next one and 3 has no effect.
void ControlGatewayEndpoints::FailReport(int n, int status) {
  std::lock_guard lock(mu_);
  report_failures_[n] = status;
}

std::vector<std::string> ControlGatewayEndpoints::heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

// A prefix reported twice has two entries, and the earlier one is returned; an unknown prefix
// gives an empty string.
std::string ControlGatewayEndpoints::ViewJSON(const std::string& cidr) const {
  std::lock_guard lock(mu_);
  for (const Route& r : routes_) {
    if (r.cidr == cidr) return ViewLocked(r, false);
  }
  return "";
}

}  // namespace velora::testsupport
