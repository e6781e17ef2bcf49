// The gateway-routes API of the device control service: reporting each published LAN
// prefix for approval (one POST per prefix), listing the device's route reports (GET),
// and the strict decoder of the route views that come back (also used for the
// heartbeat's acknowledgements). Every view is checked against the configuration and
// against the consistency rules of approval, tunnel and health state; the first rule
// broken names the failure.
//
// Stateless; each call runs its own requests (30 s for the whole operation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/foundation/config.h"
#include "desktop/network/gateway/control_service_client.h"

namespace velora {

struct gatewayRouteHealthView {
  std::string state;
  std::string source;
  bool nat_ready = false;
  bool lan_reachable = false;
  int64_t last_heartbeat_at = 0;
  int64_t expires_at = 0;
  uint64_t generation = 0;
  std::string probe_target;
};

struct gatewayRouteReportView {
  std::string id;
  std::string account_id;
  std::string device_id;
  std::string cidr;
  std::string interface_name;  // "interface"
  std::string mode;
  std::string approval_state;
  int64_t revision = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t approved_at = 0;
  int64_t revoked_at = 0;
  std::string state;
  bool tunnel_online = false;
  bool nat_health_verified = false;
  std::optional<bool> forwarding_eligible;
  std::optional<gatewayRouteHealthView> health;
};

inline constexpr const char* kGatewayReportStateNote =
    "active on lease-aware servers requires a current gateway self-reported health lease; legacy servers only "
    "report tunnel presence. End-to-end LAN reachability and NAT health have not been verified";

// What the front ends show, also after a failure.
struct GUIGatewayReportResult {
  std::string Operation;  // "report" or "reports"
  std::vector<gatewayRouteReportView> Routes;
  int64_t ConfirmedCount = 0;
  bool Partial = false;
  bool NetworkChangesApplied = false;
  bool NATHealthVerified = false;
  std::string StateNote = kGatewayReportStateNote;
};

nlohmann::ordered_json gatewayRouteReportViewJSON(const gatewayRouteReportView& view);
nlohmann::ordered_json gatewayReportResultJSON(const GUIGatewayReportResult& result);

// One route view. With `expected_cidr` the view must be the answer to that report
// (its CIDR, the expected interface and the configured mode).
Result<gatewayRouteReportView> decodeGatewayReport(std::string_view raw, const Config& config,
                                                   const std::string& expected_cidr,
                                                   const std::string& expected_interface);
// The same on an already parsed element.
Result<gatewayRouteReportView> decodeGatewayReportValue(const nlohmann::json& element, const Config& config,
                                                        const std::string& expected_cidr,
                                                        const std::string& expected_interface);

// The identity rule, then the whole configuration's check.
Error validateGatewayReportIdentity(const Config& config);

// The control API address the configuration names for route reports: the gateway's
// own, else route sync's; "" when it names none.
std::string configuredGatewayControlURL(const Config& config);

struct gatewayReportOptions {
  std::string ControlURL;
  std::string CACert;                  // "" for the configuration's ca_cert_file
  controlServiceTransport transport;   // empty: sendControlServiceRequest
};

// Report (list false) or list (list true); the result comes back with any error.
std::pair<GUIGatewayReportResult, Error> gatewayReports(const Ctx& ctx, const Config& config,
                                                        const gatewayReportOptions& options, bool list);

}  // namespace velora
