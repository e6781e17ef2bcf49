// The control service of the gateway heartbeat as a test double: route views as the
// service sends them, and a transport that lists them and acknowledges every report.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

#include "desktop/foundation/config.h"
#include "desktop/network/gateway/control_service_client.h"

namespace velora::gatewaytest {

inline constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// A client profile of the registered device kDevice of the account "acct-7" (the identity
// the heartbeat and the reports require), without a gateway section.
inline Config RegisteredDevice() {
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  c.VerifyCert = true;
  c.SetDefaultRoute = false;
  c.DeviceID = kDevice;
  c.AccountID = "acct-7";
  c.Username = std::string("device_") + kDevice;
  c.Password = "device-secret";
  return c;
}

// A route view of the account "acct-7" and the device kDevice.
inline nlohmann::json View(const char* id, const char* cidr, bool online = true, const char* interface_name = "eth1") {
  return {{"id", id}, {"account_id", "acct-7"}, {"device_id", kDevice}, {"cidr", cidr}, {"interface", interface_name},
          {"mode", "nat"}, {"approval_state", "approved"}, {"revision", 3}, {"created_at", 10},
          {"updated_at", 30}, {"approved_at", 20}, {"revoked_at", 0}, {"state", online ? "active" : "approved"},
          {"tunnel_online", online}, {"nat_health_verified", false}};
}

// The control service: the listed routes, and an acknowledgement built from each report.
struct FakeGatewayControl {
  nlohmann::json listed = nlohmann::json::array();
  nlohmann::json acknowledged = nlohmann::json::array();
  int64_t interval = 30, lease = 90;
  std::vector<nlohmann::json> reports;
  controlServiceTransport transport() {
    return [this](const Ctx&, const controlServiceCall& call) -> Result<controlServiceReply> {
      if (call.method == "GET") return controlServiceReply{200, nlohmann::json{{"routes", listed}}.dump(), false};
      nlohmann::json report = nlohmann::json::parse(call.body);
      reports.push_back(report);
      nlohmann::json ack{{"accepted_sequence", report["sequence"]},
                         {"heartbeat_interval_seconds", interval},
                         {"lease_ttl_seconds", lease},
                         {"routes", acknowledged}};
      return controlServiceReply{200, ack.dump(), false};
    };
  }
};

// As acknowledged: not eligible for forwarding at the control service, which plays no
// part in the local grant.
inline nlohmann::json Eligible(nlohmann::json v) {
  v["forwarding_eligible"] = false;
  const bool online = v["tunnel_online"].get<bool>();
  if (v["approval_state"] == "approved") v["state"] = "approved";
  const char* health = v["approval_state"] != "approved" ? "withdrawn" : online ? "unhealthy" : "offline";
  v["health"] = {{"state", health}, {"source", "gateway_self_report"}, {"nat_ready", false},
                 {"lan_reachable", false}, {"last_heartbeat_at", 40}, {"expires_at", 70}, {"generation", 2},
                 {"probe_target", ""}};
  return v;
}

}  // namespace velora::gatewaytest
