/*
 * Submits the gateway's published prefixes to the control service or lists the routes it holds,
 * and accepts a reply only when its fields agree with each other and with the local configuration.
 * Requests go through a replaceable transport, and the returned routes pass one decoder that
 * checks types, required keys, identity, approval and finally health. The order matters, because
 * the health rules build on an approval state that has already been checked. Accepted views are
 * turned back into ordered JSON for output.
 */
#include "desktop/network/gateway/gateway_reports.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop/foundation/gateway_rules.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

using ReportJson = nlohmann::json;

// The typed reads accept a missing or null member and leave the default, so without this list an
// absent approved_at would pass for a genuine 0. The optional forwarding_eligible and health are
// not listed; CheckHealth decides when they must appear.
const char* const kRequiredKeys[] = {"id",         "account_id", "device_id",   "cidr",        "interface",
                                     "mode",       "approval_state", "revision", "created_at",  "updated_at",
                                     "approved_at", "revoked_at", "state",      "tunnel_online", "nat_health_verified"};

// Uppercase digits are refused, so an ID has just one accepted spelling.
bool IsLowerHex32(const std::string& s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Typed reads that fail on a value of another kind (a null leaves the default).
bool Str(const ReportJson& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool Bool(const ReportJson& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool Int(const ReportJson& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  auto v = jsontext::Int64(*it);
  if (!v) return false;
  out = *v;
  return true;
}
bool Uint(const ReportJson& o, const char* key, uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // Values above the signed 64-bit maximum, such as 9223372036854775808, can be taken only on this
  // path.
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  auto v = jsontext::Int64(*it);
  // Without the sign test, -1 would be cast to 18446744073709551615 and look like a valid
  // generation.
  if (!v || *v < 0) return false;
  out = static_cast<uint64_t>(*v);
  return true;
}

// The chain stops at the first member of a wrong type and may leave out half filled, so the caller
// must drop it on false. Absent members keep their defaults and are judged later by CheckHealth.
bool DecodeHealth(const ReportJson& h, gatewayRouteHealthView& out) {
  return h.is_object() && Str(h, "state", out.state) && Str(h, "source", out.source) &&
         Bool(h, "nat_ready", out.nat_ready) && Bool(h, "lan_reachable", out.lan_reachable) &&
         Int(h, "last_heartbeat_at", out.last_heartbeat_at) && Int(h, "expires_at", out.expires_at) &&
         Uint(h, "generation", out.generation) && Str(h, "probe_target", out.probe_target);
}

// A route view knows two modes, so every configured mode other than routed counts as nat. The
// submitted request uses the same mapping; if the two differed, correct replies would be refused
// as not matching.
std::string ConfiguredMode(const Config& config) {
  return normalizedGatewayConfig(config.Gateway).Mode == "routed" ? "routed" : "nat";
}

Error CheckHealth(const gatewayRouteReportView& v, bool key_present) {
  // Eligibility and health belong together: a reply may leave out both, but health without
  // eligibility, or an eligibility key holding null, is an error.
  if (!v.forwarding_eligible) {
    if (v.health || key_present) return Error::New("gateway health response is missing forwarding eligibility");
    return {};
  }
  const gatewayRouteHealthView* h = v.health ? &*v.health : nullptr;
  // An eligible route needs the full proof: approved, tunnel online, both checks passed, a probe
  // target, a generation and a heartbeat earlier than its expiry. The times are compared with each
  // other and not with the local clock. Past this point an eligible route is known to be in state
  // healthy.
  if (*v.forwarding_eligible) {
    const bool consistent = v.approval_state == "approved" && v.tunnel_online && h != nullptr && h->state == "healthy" &&
                            h->nat_ready && h->lan_reachable && h->last_heartbeat_at > 0 &&
                            h->last_heartbeat_at < h->expires_at && h->generation != 0 && !h->probe_target.empty();
    if (!consistent) return Error::New("gateway forwarding eligibility is inconsistent with route health");
  }
  if (h == nullptr || h->source != "gateway_self_report" || h->last_heartbeat_at < 0 || h->expires_at < 0) {
    return Error::New("gateway health response is invalid");
  }
  // An empty target is allowed only while the LAN is not reported reachable, which the next check
  // enforces.
  if (!h->probe_target.empty() && !validateGatewayProbeTarget(v.cidr, h->probe_target).ok()) {
    return Error::New("gateway health probe target is invalid");
  }
  if (h->lan_reachable && h->probe_target.empty()) return Error::New("reachable LAN health is missing its probe target");
  const bool eligible = *v.forwarding_eligible;
  const bool approved = v.approval_state == "approved";
  // Eligible and healthy imply each other: the block above rejects an eligible route in another
  // state, and this rejects a healthy one that is not eligible.
  if (h->state == "healthy") {
    return eligible ? Error() : Error::New("healthy route cannot be ineligible");
  }
  if (h->state == "offline") {
    return approved && !v.tunnel_online && !eligible ? Error() : Error::New("offline health conflicts with tunnel status");
  }
  if (h->state == "waiting" || h->state == "expired" || h->state == "unhealthy") {
    if (!approved || !v.tunnel_online || eligible) return Error::New("gateway lease health conflicts with tunnel status");
    // A waiting route may still have zero times and generation. Expired and unhealthy ones must
    // show an earlier lease, so last_heartbeat_at 0 passes for waiting and fails for expired.
    if (h->state != "waiting" &&
        !(h->last_heartbeat_at > 0 && h->last_heartbeat_at < h->expires_at && h->generation != 0)) {
      return Error::New("gateway lease health is missing its timestamps or generation");
    }
    // At least one of the two checks must have failed, otherwise the state contradicts its own
    // details.
    if (h->state == "unhealthy" && h->nat_ready && h->lan_reachable) {
      return Error::New("unhealthy gateway response contains healthy checks");
    }
    return {};
  }
  // Covers pending and revoked routes alike, whatever the tunnel status.
  if (h->state == "withdrawn") {
    return !approved && !eligible ? Error() : Error::New("withdrawn health conflicts with approval");
  }
  return Error::New("gateway health state is unknown");
}

}  // namespace

Result<gatewayRouteReportView> decodeGatewayReportValue(const ReportJson& o, const Config& config,
                                                        const std::string& expected_cidr,
                                                        const std::string& expected_interface) {
  const Error invalid_json = Error::New("gateway route response contains invalid JSON");
  if (!o.is_object()) return invalid_json;
  gatewayRouteReportView v;
  bool typed = Str(o, "id", v.id) && Str(o, "account_id", v.account_id) && Str(o, "device_id", v.device_id) &&
               Str(o, "cidr", v.cidr) && Str(o, "interface", v.interface_name) && Str(o, "mode", v.mode) &&
               Str(o, "approval_state", v.approval_state) && Int(o, "revision", v.revision) &&
               Int(o, "created_at", v.created_at) && Int(o, "updated_at", v.updated_at) &&
               Int(o, "approved_at", v.approved_at) && Int(o, "revoked_at", v.revoked_at) && Str(o, "state", v.state) &&
               Bool(o, "tunnel_online", v.tunnel_online) && Bool(o, "nat_health_verified", v.nat_health_verified);
  const auto eligible = o.find("forwarding_eligible");
  // Remembers that the key exists even when its value is null, since the optional alone cannot
  // tell null from absent.
  const bool eligible_key = eligible != o.end();
  if (eligible_key && !eligible->is_null()) {
    if (!eligible->is_boolean()) return invalid_json;
    v.forwarding_eligible = eligible->get<bool>();
  }
  if (auto h = o.find("health"); h != o.end() && !h->is_null()) {
    gatewayRouteHealthView health;
    if (!DecodeHealth(*h, health)) return invalid_json;
    v.health = std::move(health);
  }
  // Tested before the required keys, so a member of the wrong type is reported as invalid JSON,
  // while a null one gets through here and is reported as missing.
  if (!typed) return invalid_json;
  for (const char* key : kRequiredKeys) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return Error::New("gateway route response is missing required fields");
  }
  // The last update must not precede creation, approval or revocation: created 100, approved 150
  // and updated 150 pass, while updated 140 fails. A reply that claims nat_health_verified is
  // refused outright.
  const bool identity = IsLowerHex32(v.id) && v.account_id == config.AccountID && v.device_id == config.DeviceID &&
                        gatewayInterfaceNameValid(v.interface_name) && (v.mode == "nat" || v.mode == "routed") &&
                        v.revision > 0 && v.created_at > 0 && v.approved_at >= 0 && v.revoked_at >= 0 &&
                        v.updated_at >= v.created_at && v.updated_at >= v.approved_at && v.updated_at >= v.revoked_at &&
                        !v.nat_health_verified;
  if (!identity) return Error::New("gateway route response has an invalid identity, timestamp or mode");
  if (!gatewayPrefixes({v.cidr}).ok()) return Error::New("gateway route response has an invalid CIDR");
  // An empty expected CIDR skips this comparison; the list uses that, because its routes need not
  // match the current interface or mode.
  if (!expected_cidr.empty() &&
      (v.cidr != expected_cidr || v.interface_name != expected_interface || v.mode != ConfiguredMode(config))) {
    return Error::New("gateway route response does not match the submitted route");
  }
  std::string expected_state;
  if (v.approval_state == "pending") {
    if (v.approved_at != 0 || v.revoked_at != 0) return Error::New("pending route has inconsistent approval timestamps");
    expected_state = "pending";
  } else if (v.approval_state == "revoked") {
    // An earlier approval time may remain on a revoked route. As created_at is positive, this test
    // also rules out a revocation time of 0.
    if (v.revoked_at < v.created_at) return Error::New("revoked route has inconsistent revocation timestamps");
    expected_state = "revoked";
  } else if (v.approval_state == "approved") {
    if (v.approved_at < v.created_at || v.revoked_at != 0) {
      return Error::New("approved route has inconsistent approval timestamps");
    }
    // Missing eligibility counts as true here, so an approved route with its tunnel online must be
    // "active"; with eligibility false, or with the tunnel offline, it must be "approved".
    expected_state = v.tunnel_online && v.forwarding_eligible.value_or(true) ? "active" : "approved";
  } else {
    return Error::New("gateway route response has an unknown approval state");
  }
  if (v.state != expected_state) return Error::New("gateway route state disagrees with approval or tunnel status");
  if (Error err = CheckHealth(v, eligible_key)) return err;
  return v;
}

Result<gatewayRouteReportView> decodeGatewayReport(std::string_view raw, const Config& config,
                                                   const std::string& expected_cidr,
                                                   const std::string& expected_interface) {
  // With exceptions switched off, malformed input comes back as a discarded value, which has to be
  // tested before use.
  ReportJson doc = jsontext::Parse(raw, nullptr, false);
  if (doc.is_discarded()) return Error::New("gateway route response contains invalid JSON");
  return decodeGatewayReportValue(doc, config, expected_cidr, expected_interface);
}

nlohmann::ordered_json gatewayRouteReportViewJSON(const gatewayRouteReportView& v) {
  nlohmann::ordered_json o;
  o["id"] = v.id;
  o["account_id"] = v.account_id;
  o["device_id"] = v.device_id;
  o["cidr"] = v.cidr;
  o["interface"] = v.interface_name;
  o["mode"] = v.mode;
  o["approval_state"] = v.approval_state;
  o["revision"] = v.revision;
  o["created_at"] = v.created_at;
  o["updated_at"] = v.updated_at;
  o["approved_at"] = v.approved_at;
  o["revoked_at"] = v.revoked_at;
  o["state"] = v.state;
  o["tunnel_online"] = v.tunnel_online;
  o["nat_health_verified"] = v.nat_health_verified;
  // Left out when unset instead of written as null, because the decoder treats a null eligibility
  // as an error.
  if (v.forwarding_eligible) o["forwarding_eligible"] = *v.forwarding_eligible;
  if (v.health) {
    const gatewayRouteHealthView& h = *v.health;
    o["health"] = {{"state", h.state},
                   {"source", h.source},
                   {"nat_ready", h.nat_ready},
                   {"lan_reachable", h.lan_reachable},
                   {"last_heartbeat_at", h.last_heartbeat_at},
                   {"expires_at", h.expires_at},
                   {"generation", h.generation},
                   {"probe_target", h.probe_target}};
  }
  return o;
}

nlohmann::ordered_json gatewayReportResultJSON(const GUIGatewayReportResult& r) {
  nlohmann::ordered_json o;
  o["operation"] = r.Operation;
  // Created as an array up front so that a result without routes prints [] and not null.
  o["routes"] = nlohmann::ordered_json::array();
  for (const auto& v : r.Routes) o["routes"].push_back(gatewayRouteReportViewJSON(v));
  o["confirmed_count"] = r.ConfirmedCount;
  o["partial"] = r.Partial;
  o["network_changes_applied"] = r.NetworkChangesApplied;
  o["nat_health_verified"] = r.NATHealthVerified;
  o["state_note"] = r.StateNote;
  return o;
}

Error validateGatewayReportIdentity(const Config& config) {
  if (Error err = validateGatewayIdentity(&config)) return err;
  Config copy = config;  // Validate fills defaults in place
  // The cause found by Validate is replaced by this general message.
  if (copy.Validate()) return Error::New("client or gateway configuration is invalid");
  return {};
}

namespace {

// Percent-encoding of a query value.
std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps isalnum defined and the table index within 0 to 15 for bytes
  // above 127. A slash, 0x2F, becomes %2F, and a space becomes a plus sign as in form encoding.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

}  // namespace

// The gateway's own URL wins over the route-sync one, and the result is empty when neither is set.
// gatewayReports does not call this; it uses the URL in its options.
std::string configuredGatewayControlURL(const Config& config) {
  return !config.Gateway.ControlURL.empty() ? config.Gateway.ControlURL : config.RouteSync.ControlURL;
}

std::pair<GUIGatewayReportResult, Error> gatewayReports(const Ctx& ctx, const Config& config,
                                                        const gatewayReportOptions& options, bool list) {
  // The result is returned next to the error, so after a failed submission the caller still sees
  // the routes confirmed before it.
  GUIGatewayReportResult result;
  result.Operation = list ? "reports" : "report";
  if (Error err = validateGatewayReportIdentity(config)) return {result, err};
  const GatewayConfig gateway = normalizedGatewayConfig(config.Gateway);
  // Listing stays possible while the gateway is disabled; only submitting needs it enabled.
  if (!list && !gateway.Enabled) return {result, Error::New("gateway report requires gateway.enabled=true")};
  auto url = gatewayReportEndpoint(options.ControlURL);
  if (!url.ok()) return {result, url.error()};
  const controlServiceTransport transport = options.transport ? options.transport : sendControlServiceRequest;
  // One 30-second deadline spans the whole operation. Several prefixes share it, so a slow first
  // request leaves less time for the later ones.
  Ctx operation = Context::WithTimeout(ctx, std::chrono::seconds(30));
  const std::string ca_file = options.CACert.empty() ? config.CACertFile : options.CACert;
  auto exchange = [&](const std::string& method, const std::string& target, const std::string& body) -> Result<std::string> {
    controlServiceCall call{method, target, body, config.Username, config.Password, ca_file,
                            std::chrono::seconds(30), 65536};
    auto reply = transport(operation, call);
    if (!reply.ok()) {
      // This error keeps its identity for the caller; other transport failures are replaced by the
      // general message below.
      if (reply.error().Is(errControlServicePlainHTTP)) return reply.error();
      return Error::New(
          "gateway report request failed; check connectivity, TLS trust and that the endpoint does not redirect");
    }
    if (reply->oversize) return Error::New("cannot read gateway report response or response exceeds size limit");
    // 201 counts as success only for a submission; a list answered with 201 is reported as
    // rejected.
    if (reply->status == 200 || (reply->status == 201 && method == "POST")) return std::move(reply->body);
    return Errorf("gateway report rejected (HTTP %d)", static_cast<int>(reply->status));
  };
  if (list) {
    auto body = exchange("GET", *url + "?account_id=" + QueryEscape(config.AccountID) +
                                    "&device_id=" + QueryEscape(config.DeviceID), "");
    if (!body.ok()) return {result, body.error()};
    ReportJson doc = jsontext::Parse(*body, nullptr, false);
    auto routes = doc.is_object() ? doc.find("routes") : doc.end();
    if (doc.is_discarded() || !doc.is_object() || routes == doc.end() || !routes->is_array()) {
      return {result, Error::New("gateway route list contains invalid JSON or is missing routes")};
    }
    // Collected apart from the result, so one bad or duplicate element makes the list fail with no
    // routes in it.
    std::vector<gatewayRouteReportView> views;
    std::set<std::string> ids;
    for (const ReportJson& element : *routes) {
      auto view = decodeGatewayReportValue(element, config, "", "");
      if (!view.ok()) return {result, view.error()};
      if (!ids.insert(view->id).second) return {result, Error::New("gateway route list contains duplicate route IDs")};
      views.push_back(std::move(*view));
    }
    result.Routes = std::move(views);
    result.ConfirmedCount = static_cast<int64_t>(result.Routes.size());
    return {result, {}};
  }
  Error failure;
  // Prefixes are submitted one at a time in configured order, and the first failure ends the loop.
  // Routes confirmed earlier stay in the result and are not withdrawn from the service.
  for (const std::string& cidr : gateway.PublishedCIDRs) {
    nlohmann::ordered_json request{{"account_id", config.AccountID},
                                   {"device_id", config.DeviceID},
                                   {"cidr", cidr},
                                   {"interface", gateway.LANInterface},
                                   {"mode", gateway.Mode == "routed" ? "routed" : "nat"}};
    auto body = exchange("POST", *url, jsontext::Dump(request));
    if (!body.ok()) {
      failure = body.error();
      break;
    }
    // The reply must repeat the prefix, interface and mode just sent. A reply that fails here
    // counts as a failure even though the service may have stored the route.
    auto view = decodeGatewayReport(*body, config, cidr, gateway.LANInterface);
    if (!view.ok()) {
      failure = view.error();
      break;
    }
    result.Routes.push_back(std::move(*view));
  }
  result.ConfirmedCount = static_cast<int64_t>(result.Routes.size());
  if (failure) {
    // If the second of three prefixes fails, the count is 1 and Partial is true; if the first
    // fails, the count is 0 and Partial stays false.
    result.Partial = result.ConfirmedCount > 0;
    // Wrapping with %w keeps the cause available to Is, so a plain-HTTP refusal can still be
    // recognised.
    return {result, Errorf("%w; %d route reports confirmed and not rolled back; the failed request may have been "
                           "accepted, so query reports before retrying",
                           failure, result.ConfirmedCount)};
  }
  return {result, {}};
}

}  // namespace velora
