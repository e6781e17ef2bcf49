/*
 * Builds gateway health reports, sends them and checks the replies. Create validates the identity,
 * binding and endpoint once; run then loops over tick, whose result sets the pace. A tick lists
 * routes, narrows them to those the local configuration publishes, gathers their health, posts
 * them under a fresh sequence and hands the reply to checkGatewayHeartbeatAck with that same
 * sequence and route list. In paired mode gatewayPairedDirectRoutes replaces the health step, and
 * grants collected during the check take effect only once the whole reply has passed. After
 * Create, sequence_ is the state one tick leaves for the next.
 */
#include "desktop/network/gateway/gateway_heartbeat.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop/foundation/gateway_rules.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

// Bounds both the report and the acknowledgement: a reply must repeat every submitted route, so a
// larger report could not be acknowledged.
constexpr size_t kMaxRoutes = 64;
constexpr std::chrono::seconds kTickLimit{8};
// The pace until a first acknowledgement supplies an interval.
constexpr std::chrono::seconds kFirstInterval{10};

bool IsLowerHex64(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Ctx gatewayHeartbeatSubcontext(const Ctx& parent, std::chrono::milliseconds cap, int divisor) {
  auto limit = std::chrono::duration_cast<Clock::duration>(cap);
  // A parent without a deadline leaves just the cap. With 6 s left, a cap of 3 s and a divisor of
  // 3 the step gets 2 s, so later steps keep a share of the time.
  if (auto deadline = parent->Deadline()) {
    limit = std::min(limit, (*deadline - Clock::now()) / divisor);
  }
  return Context::WithTimeout(parent, limit);
}

Result<int64_t> checkGatewayHeartbeatAck(std::string_view body, uint64_t sequence,
                                         const std::vector<gatewayRouteReportView>& submitted, const Config& config,
                                         const std::function<void(const gatewayRouteReportView&)>& matched) {
  const Error invalid = Error::New("gateway heartbeat acknowledgment is invalid");
  nlohmann::json doc = jsontext::Parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalid;
  auto accepted = doc.find("accepted_sequence");
  auto interval = doc.find("heartbeat_interval_seconds");
  auto lease = doc.find("lease_ttl_seconds");
  auto routes = doc.find("routes");
  if (accepted == doc.end() || interval == doc.end() || lease == doc.end() || routes == doc.end()) return invalid;
  // A negative number is refused here because converting it to uint64_t below would wrap it to a
  // large positive value.
  if (!accepted->is_number_unsigned() && !(accepted->is_number_integer() && accepted->get<int64_t>() >= 0)) {
    return invalid;
  }
  auto interval_s = jsontext::Int64(*interval);
  auto lease_s = jsontext::Int64(*lease);
  if (!interval_s || !lease_s || accepted->get<uint64_t>() != sequence) return invalid;
  // The interval is bounded before it is multiplied, so 3 * interval cannot overflow. An interval
  // of 30 needs a lease of 90 to 900; an interval of 300 leaves 900 as the one valid lease.
  if (*interval_s < 2 || *interval_s > 300 || *lease_s < 3 * *interval_s || *lease_s > 900) return invalid;
  if (!routes->is_array() || routes->size() > kMaxRoutes) return invalid;
  std::set<std::string> seen;
  for (const nlohmann::json& element : *routes) {
    const Error bad_route = Error::New("gateway heartbeat route acknowledgment is invalid");
    auto view = decodeGatewayReportValue(element, config, "", "");
    // forwarding_eligible has to be present, but its value is not examined. An id that appears
    // twice refuses the whole reply, even when it was not submitted.
    if (!view.ok() || !view->forwarding_eligible.has_value() || !seen.insert(view->id).second) return bad_route;
    auto match = std::find_if(submitted.begin(), submitted.end(),
                              [&](const gatewayRouteReportView& s) { return s.id == view->id; });
    if (match == submitted.end()) continue;  // grants nothing
    if (match->revision != view->revision || match->cidr != view->cidr ||
        match->interface_name != view->interface_name || match->mode != view->mode) {
      return Error::New("gateway heartbeat acknowledgment changed the reported route");
    }
    // This runs before the remaining elements and the omission check, so a caller may hear matches
    // from a reply that is refused in the end. It must hold them back until the result is ok.
    if (matched) matched(*view);
  }
  for (const gatewayRouteReportView& s : submitted) {
    if (!seen.count(s.id)) return Error::New("gateway heartbeat acknowledgment omitted a submitted route");
  }
  return *interval_s;
}

Result<std::unique_ptr<gatewayHeartbeatSession>> gatewayHeartbeatSession::Create(const Config& config,
                                                                                 const std::string& binding,
                                                                                 gatewayHeartbeatDeps deps) {
  Config copy = config;
  // Validation and every later tick use the normalized copy, so both see the same values.
  copy.Gateway = normalizedGatewayConfig(config.Gateway);
  if (Error err = validateGatewayReportIdentity(copy)) return err;
  if (!IsLowerHex64(binding)) return Error::New("TLS session cannot bind gateway health reports");
  auto endpoint = controlServiceEndpoint(copy.Gateway.ControlURL, "gateway-heartbeat");
  if (!endpoint.ok()) return endpoint.error();
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<gatewayHeartbeatSession> session(new gatewayHeartbeatSession());
  session->config_ = std::move(copy);
  session->binding_ = binding;
  session->endpoint_ = *endpoint;
  // Only the probe and the transport get defaults; tick tests the other callbacks and the paired
  // runtime before using them.
  if (!deps.probe) deps.probe = probeGatewayLAN;
  if (!deps.transport) deps.transport = sendControlServiceRequest;
  session->deps_ = std::move(deps);
  return session;
}

Result<std::chrono::seconds> gatewayHeartbeatSession::tick(const Ctx& ctx) {
  if (Error err = ctx->Err()) return err;
  const GatewayConfig& gateway = config_.Gateway;
  gatewayReportOptions list_options;
  list_options.ControlURL = gateway.ControlURL;
  list_options.transport = deps_.transport;
  auto [listed, list_error] = gatewayReports(ctx, config_, list_options, true);
  if (list_error) return Error::New("cannot refresh approved gateway routes");
  // Every mode other than "routed", including "paired_services", matches route views whose mode is
  // "nat".
  const std::string mode = gateway.Mode == "routed" ? "routed" : "nat";
  std::vector<gatewayRouteReportView> selected;
  for (const gatewayRouteReportView& v : listed.Routes) {
    const bool published = std::find(gateway.PublishedCIDRs.begin(), gateway.PublishedCIDRs.end(), v.cidr) !=
                           gateway.PublishedCIDRs.end();
    if (v.approval_state == "approved" && v.interface_name == gateway.LANInterface && v.mode == mode && published) {
      selected.push_back(v);
    }
  }
  if (selected.size() > kMaxRoutes) return Error::New("too many gateway routes for one health heartbeat");
  const bool paired = gateway.Mode == "paired_services" && deps_.paired;
  LANPairRouteViews direct;
  // This withdraws leases before anything is sent, so the withdrawal stands even if the report
  // fails later.
  if (paired) direct = gatewayPairedDirectRoutes(*deps_.paired, ctx, selected);
  bool nat_ready = false;
  if (!paired && !selected.empty() && deps_.health) {
    nat_ready = deps_.health(gatewayHeartbeatSubcontext(ctx, std::chrono::seconds(3), 3)).ok();
  }
  // All probes share this one budget: at most 2 s, or half the time left. Once it is spent, the
  // remaining routes are reported as not reachable without being probed.
  Ctx probes = gatewayHeartbeatSubcontext(ctx, std::chrono::seconds(2), 2);
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  for (const gatewayRouteReportView& v : selected) {
    auto probe = gateway.HealthProbes.find(v.cidr);
    const std::string target = paired || probe == gateway.HealthProbes.end() ? "" : probe->second;
    // The order matters: no probe is sent unless NAT is ready, a target is configured and budget
    // remains.
    const bool reachable =
        nat_ready && !target.empty() && !probes->Done() && deps_.probe(probes, v.interface_name, v.cidr, target).ok();
    routes.push_back({{"route_id", v.id},
                      {"revision", v.revision},
                      {"nat_ready", nat_ready},
                      {"lan_reachable", reachable},
                      {"probe_target", target}});
  }
  // Health checks and probes may have used up the time; stopping here avoids spending a sequence
  // number on a report that cannot be sent.
  if (Error err = ctx->Err()) return err;
  if (sequence_ == std::numeric_limits<uint64_t>::max()) return Error::New("gateway heartbeat sequence exhausted");
  // The number is spent before sending and not given back on failure, so the next report carries a
  // higher one even if this one is lost.
  const uint64_t sequence = ++sequence_;
  nlohmann::ordered_json request{{"account_id", config_.AccountID},
                                 {"device_id", config_.DeviceID},
                                 {"session_binding", binding_},
                                 {"sequence", sequence},
                                 {"routes", std::move(routes)}};
  controlServiceCall call{"POST", endpoint_, jsontext::Dump(request), config_.Username, config_.Password,
                          config_.CACertFile, kTickLimit, 65536};
  auto reply = deps_.transport(ctx, call);
  if (!reply.ok()) {
    // An ended context is reported as such, and the plain HTTP error keeps its identity for the
    // caller; other transport errors are replaced by one general message.
    if (Error err = ctx->Err()) return err;
    if (reply.error().Is(errControlServicePlainHTTP)) return reply.error();
    return Error::New("gateway heartbeat request failed");
  }
  if (reply->status != 200) return Error::New("gateway heartbeat was rejected");
  if (reply->oversize) return Error::New("invalid gateway heartbeat response size");
  LANPairRouteViews granted;
  // Grants are only gathered here. gatewayPairedRenew applies them after the check has accepted
  // the full reply.
  auto grant = [&](const gatewayRouteReportView& v) { gatewayPairedGrant(direct, v, &granted); };
  auto interval = checkGatewayHeartbeatAck(reply->body, sequence, selected, config_,
                                           paired ? std::function<void(const gatewayRouteReportView&)>(grant) : nullptr);
  if (!interval.ok()) return interval.error();
  if (paired) {
    if (deps_.acknowledged) deps_.acknowledged(selected, std::chrono::seconds(*interval));
    // The callback above gets the interval the control service sent, while the value returned here
    // is capped for paired mode.
    return gatewayPairedRenew(*deps_.paired, granted, std::chrono::seconds(*interval));
  }
  if (deps_.acknowledged) deps_.acknowledged(selected, std::chrono::seconds(*interval));
  return std::chrono::seconds(*interval);
}

void gatewayHeartbeatSession::run(const Ctx& ctx, const std::function<void(const Error&)>& on_error) {
  Clock::duration interval = kFirstInterval;
  // No wait before the first report.
  Clock::duration wait{0};
  while (SleepFor(ctx, wait).ok()) {
    const auto started = Clock::now();
    // A tick may not outlast its interval: with an interval of 2 s it gets 2 s, with 30 s it gets
    // kTickLimit.
    Ctx step = Context::WithTimeout(ctx, std::min<Clock::duration>(interval, kTickLimit));
    auto next = tick(step);
    // An error caused by the end of ctx is not passed to on_error.
    if (ctx->Done()) return;
    if (next.ok()) {
      interval = *next;
    } else if (on_error) {
      on_error(next.error());
    }
    // The tick's own duration counts towards the interval: 10 s with a tick of 3 s waits 7 s. The
    // floor of 10 ms keeps a tick that used its whole interval from being followed at once by
    // another.
    wait = std::max<Clock::duration>(interval - (Clock::now() - started), std::chrono::milliseconds(10));
  }
}

}  // namespace velora
