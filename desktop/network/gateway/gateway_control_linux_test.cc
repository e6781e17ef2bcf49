// Route reports and the heartbeat against the control service double over HTTPS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/network/gateway/gateway_heartbeat.h"
#include "desktop/network/gateway/gateway_reports.h"
#include "testsupport/control_gateway_endpoints.h"
#include "testsupport/https_service_double.h"
#include "testsupport/tls_test_server.h"

namespace velora {
namespace {

// Used as the configured device, inside the user name and in the route views, so that the
// identities agree unless a case changes one.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

// Three networks are published but only the first has a health probe. The heartbeat test relies on
// this difference: the first route can be reported as reachable, the second cannot.
Config Registered(const std::string& control_url, const std::string& ca_file) {
  Config c = DefaultConfig();
  c.ServerHost = "vpn.example.test";
  c.DeviceID = kDevice;
  c.AccountID = "acct-7";
  c.Username = std::string("device_") + kDevice;
  c.Password = "device-secret";
  c.VerifyCert = true;
  c.SetDefaultRoute = false;
  c.CACertFile = ca_file;
  c.Gateway.Enabled = true;
  c.Gateway.LANInterface = "eth1";
  c.Gateway.PublishedCIDRs = {"192.168.1.0/24", "192.168.2.0/24", "192.168.3.0/24"};
  c.Gateway.AllowedSources = {"10.8.0.0/24"};
  c.Gateway.ControlURL = control_url;
  c.Gateway.HealthProbes = {{"192.168.1.0/24", "192.168.1.5:80"}};
  return c;
}

// A valid route view, edited per case.
nlohmann::json View() {
  // The fields agree with each other and with Registered(): the route is approved, the tunnel is
  // online and there is no health block, so the state has to be "active". A case that edits one
  // field therefore fails for that field alone.
  return {{"id", "0123456789abcdef0123456789abcdef"}, {"account_id", "acct-7"}, {"device_id", kDevice},
          {"cidr", "192.168.1.0/24"}, {"interface", "eth1"}, {"mode", "nat"}, {"approval_state", "approved"},
          {"revision", 3}, {"created_at", 10}, {"updated_at", 30}, {"approved_at", 20}, {"revoked_at", 0},
          {"state", "active"}, {"tunnel_online", true}, {"nat_health_verified", false}};
}

nlohmann::json Healthy() {
  nlohmann::json v = View();
  v["forwarding_eligible"] = true;
  v["health"] = {{"state", "healthy"}, {"source", "gateway_self_report"}, {"nat_ready", true},
                 {"lan_reachable", true}, {"last_heartbeat_at", 40}, {"expires_at", 70},
                 {"generation", 2}, {"probe_target", "192.168.1.5:80"}};
  return v;
}

TEST(GatewayRouteDecoderTest, ConsistencyRules) {
  const Config config = Registered("https://localhost:1", "");
  struct Case {
    const char* name;
    nlohmann::json view;
    std::string want;
  };
  // Takes the view by value, so every case edits its own copy and cannot affect the next.
  auto edit = [](nlohmann::json v, const std::function<void(nlohmann::json&)>& f) {
    f(v);
    return v;
  };
  const std::vector<Case> cases = {
      {"active without health", View(), ""},
      {"healthy lease", Healthy(), ""},
      {"revoked_at null", edit(View(), [](auto& v) { v["revoked_at"] = nullptr; }),
       "gateway route response is missing required fields"},
      {"approved online must be active", edit(View(), [](auto& v) { v["state"] = "approved"; }),
       "gateway route state disagrees with approval or tunnel status"},
      {"health without eligibility", edit(Healthy(), [](auto& v) { v.erase("forwarding_eligible"); }),
       "gateway health response is missing forwarding eligibility"},
      {"upper-case id", edit(View(), [](auto& v) { v["id"] = "0123456789ABCDEF0123456789abcdef"; }),
       "gateway route response has an invalid identity, timestamp or mode"},
      {"other account", edit(View(), [](auto& v) { v["account_id"] = "acct-8"; }),
       "gateway route response has an invalid identity, timestamp or mode"},
      {"bad cidr", edit(View(), [](auto& v) { v["cidr"] = "192.168.1.1/24"; }),
       "gateway route response has an invalid CIDR"},
      {"pending with approval time", edit(View(), [](auto& v) {
         // Both the approval and the state become pending, so they agree with each other. What
         // remains wrong is approved_at, still 20 from View().
         v["approval_state"] = "pending";
         v["state"] = "pending";
       }), "pending route has inconsistent approval timestamps"},
      {"unknown approval", edit(View(), [](auto& v) { v["approval_state"] = "maybe"; }),
       "gateway route response has an unknown approval state"},
      {"eligible but unhealthy", edit(Healthy(), [](auto& v) { v["health"]["nat_ready"] = false; }),
       "gateway forwarding eligibility is inconsistent with route health"},
      {"foreign probe target", edit(Healthy(), [](auto& v) { v["health"]["probe_target"] = "10.0.0.1:80"; }),
       "gateway health probe target is invalid"},
      {"unhealthy with healthy checks", edit(Healthy(), [](auto& v) {
         // Eligibility and state are lowered along with the health state, so the conflict left is
         // between "unhealthy" and the two checks, nat_ready and lan_reachable, that are still
         // true.
         v["forwarding_eligible"] = false;
         v["state"] = "approved";
         v["health"]["state"] = "unhealthy";
       }), "unhealthy gateway response contains healthy checks"},
      {"offline while online", edit(Healthy(), [](auto& v) {
         // tunnel_online is still true from View(), and that is what contradicts the offline
         // health.
         v["forwarding_eligible"] = false;
         v["state"] = "approved";
         v["health"]["state"] = "offline";
       }), "offline health conflicts with tunnel status"},
      {"string revision", edit(View(), [](auto& v) { v["revision"] = "3"; }),
       "gateway route response contains invalid JSON"},
  };
  for (const Case& c : cases) {
    auto got = decodeGatewayReport(c.view.dump(), config, "", "");
    // An accepted view compares as an empty message, so one table holds both outcomes, and error()
    // is read only when decoding failed.
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(decodeGatewayReport(View().dump(), config, "192.168.2.0/24", "eth1").error().message(),
            "gateway route response does not match the submitted route");
  // Well-formed JSON of the wrong shape gets the same message as a field of the wrong type.
  EXPECT_EQ(decodeGatewayReport("[1]", config, "", "").error().message(),
            "gateway route response contains invalid JSON");
}

TEST(GatewayHeartbeatAckTest, StrictAcknowledgements) {
  const Config config = Registered("https://localhost:1", "");
  nlohmann::json ack_view = View();
  // A route that is approved and online but not yet eligible shows "approved" once it carries a
  // health block. Without that block the decoder accepts only "active" for the same route, as the
  // table in the test above shows.
  ack_view["forwarding_eligible"] = false;
  ack_view["state"] = "approved";
  ack_view["health"] = {{"state", "waiting"}, {"source", "gateway_self_report"}, {"nat_ready", false},
                        {"lan_reachable", false}, {"last_heartbeat_at", 0}, {"expires_at", 0},
                        {"generation", 0}, {"probe_target", ""}};
  // The acknowledgements are compared with this decoded report, which has revision 3 and the id
  // from View().
  auto submitted = decodeGatewayReport(View().dump(), config, "", "");
  ASSERT_TRUE(submitted.ok());
  auto ack = [&](int64_t seq, int64_t interval, int64_t lease, nlohmann::json routes) {
    nlohmann::json body = {{"accepted_sequence", seq}, {"heartbeat_interval_seconds", interval},
                           {"lease_ttl_seconds", lease}};
    // A discarded value stands for "leave the member out". Null cannot serve for that, because an
    // explicit null is a case of its own in the table.
    if (!routes.is_discarded()) body["routes"] = routes;
    return body.dump();
  };
  const nlohmann::json one = nlohmann::json::array({ack_view});
  nlohmann::json moved = ack_view;
  // The submitted report has revision 3, so an acknowledgement with 4 speaks of a route that
  // changed in between.
  moved["revision"] = 4;
  nlohmann::json unreported = ack_view;
  unreported["id"] = "ffffffffffffffffffffffffffffffff";
  nlohmann::json no_eligible = ack_view;
  // Without eligibility and health, and with state "active", this has the same form as View(),
  // which the decoder accepts. The refusal therefore comes from the stricter demand on
  // acknowledgements.
  no_eligible.erase("forwarding_eligible");
  no_eligible.erase("health");
  no_eligible["state"] = "active";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::string invalid = "gateway heartbeat acknowledgment is invalid";
  // The time cases sit on the edges. With interval 300, three intervals make 900, so lease 900
  // passes and 899 fails; lease 901 fails even with interval 30, where 90 is enough. Intervals 1
  // and 301 are refused too.
  const std::vector<Case> cases = {
      {"valid", ack(5, 30, 90, one), ""},
      {"interval 300 lease 900", ack(5, 300, 900, one), ""},
      {"lease 899 with interval 300", ack(5, 300, 899, one), invalid},
      {"lease 901", ack(5, 30, 901, one), invalid},
      {"interval 1", ack(5, 1, 90, one), invalid},
      {"interval 301", ack(5, 301, 903, one), invalid},
      {"previous sequence", ack(4, 30, 90, one), invalid},
      {"routes missing", ack(5, 30, 90, nlohmann::json(nlohmann::json::value_t::discarded)), invalid},
      {"routes null", ack(5, 30, 90, nullptr), invalid},
      {"repeated id", ack(5, 30, 90, nlohmann::json::array({ack_view, ack_view})), "gateway heartbeat route acknowledgment is invalid"},
      {"no eligibility", ack(5, 30, 90, nlohmann::json::array({no_eligible})), "gateway heartbeat route acknowledgment is invalid"},
      {"changed revision", ack(5, 30, 90, nlohmann::json::array({moved})), "gateway heartbeat acknowledgment changed the reported route"},
      {"omitted route", ack(5, 30, 90, nlohmann::json::array()),
       "gateway heartbeat acknowledgment omitted a submitted route"},
      {"unreported id ignored", ack(5, 30, 90, nlohmann::json::array({ack_view, unreported})), ""},
      {"not json", "{", invalid},
  };
  for (const Case& c : cases) {
    // The heartbeat being acknowledged has sequence 5, so the body that carries 4 is an answer to
    // an earlier one and is refused.
    auto got = checkGatewayHeartbeatAck(c.body, 5, {*submitted}, config);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.want) << c.name;
  }
  // The same empty list is an error in the table, where one route was submitted. Here nothing was
  // submitted, so nothing can be omitted.
  EXPECT_TRUE(checkGatewayHeartbeatAck(ack(1, 30, 90, nlohmann::json::array()), 1, {}, config).ok())
      << "no route to report: an empty acknowledgement";
}

class GatewayControlTest : public ::testing::Test {
 protected:
  std::string Url() const { return "https://localhost:" + std::to_string(service_.port()); }
  Config config() const { return Registered(Url(), pki_.ca_file()); }

  // The order of these members matters: the service is built from the PKI and the endpoints from
  // the service. C++ constructs members in declaration order and destroys them in reverse, so each
  // outlives what depends on it.
  tunneltest::TestPki pki_;
  testsupport::HttpsServiceDouble service_{pki_};
  testsupport::ControlGatewayEndpoints endpoints_{service_, "acct-7", kDevice};
};

TEST_F(GatewayControlTest, ReportPartialFailureThenList) {
  // The second of the three published networks is refused, so exactly one report is confirmed
  // before the failure.
  endpoints_.FailReport(2, 500);
  gatewayReportOptions options{Url(), "", nullptr};
  // The last argument selects the operation: false submits the published routes, true lists what
  // the service holds.
  auto [report, err] = gatewayReports(Context::Background(), config(), options, false);
  EXPECT_EQ(err.message(),
            "gateway report rejected (HTTP 500); 1 route reports confirmed and not rolled back; the failed request may "
            "have been accepted, so query reports before retrying");
  EXPECT_EQ(report.Routes.size(), 1u);
  EXPECT_EQ(report.ConfirmedCount, 1);
  EXPECT_TRUE(report.Partial);
  const auto requests = service_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(requests[0].headers.at("authorization").rfind("Basic ", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["mode"], "nat");

  // The listing finds the one route accepted before the failure, which shows that the partial
  // result was not rolled back.
  auto [listed, list_err] = gatewayReports(Context::Background(), config(), options, true);
  EXPECT_TRUE(list_err.ok()) << list_err.message();
  EXPECT_EQ(listed.Operation, "reports");
  EXPECT_EQ(listed.ConfirmedCount, 1);
  EXPECT_EQ(service_.requests().back().target,
            "/api/v1/devices/gateway-routes?account_id=acct-7&device_id=" + std::string(kDevice));
  // Pins the length of the note instead of its text, so a rewording that changes the length has to
  // update this number.
  EXPECT_EQ(gatewayReportResultJSON(listed)["state_note"].get<std::string>().size(), 194u);
}

TEST_F(GatewayControlTest, CredentialsNeverGoOverPlainHttp) {
  Config c = config();
  // The config still holds the HTTPS address; the plain one comes in through the options, so the
  // check has to cover the address given there too.
  gatewayReportOptions options{"http://127.0.0.1:" + std::to_string(service_.port()), "", nullptr};
  auto [result, err] = gatewayReports(Context::Background(), c, options, true);
  EXPECT_EQ(err.message(), "device credentials are never sent over plain HTTP");
  EXPECT_EQ(service_.requests().size(), 0u);
}

TEST_F(GatewayControlTest, HeartbeatBindsSequencesAndReportsApprovedRoutes) {
  gatewayReportOptions options{Url(), "", nullptr};
  // The routes are submitted before ApproveAll, so that there are three for it to approve and for
  // the heartbeats to carry.
  ASSERT_TRUE(gatewayReports(Context::Background(), config(), options, false).second.ok());
  endpoints_.ApproveAll();
  int health_checks = 0;
  gatewayHeartbeatDeps deps;
  deps.health = [&](const Ctx&) {
    ++health_checks;
    return Error();
  };
  std::vector<std::string> probed;
  deps.probe = [&](const Ctx&, const std::string&, const std::string&, const std::string& target) {
    probed.push_back(target);
    return Error();
  };
  const std::string binding(64, 'a');
  auto session = gatewayHeartbeatSession::Create(config(), binding, deps);
  ASSERT_TRUE(session.ok()) << session.error().message();
  for (int i = 0; i < 2; ++i) {
    auto next = (*session)->tick(Context::Background());
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->count(), 30);
  }
  const auto sent = endpoints_.heartbeats();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    auto body = nlohmann::json::parse(sent[i]);
    EXPECT_EQ(body["session_binding"], binding);
    // Sequences start at 1 and rise by one with each heartbeat: the entry at index 0 must carry 1
    // and the next one 2.
    EXPECT_EQ(body["sequence"], i + 1);
    ASSERT_EQ(body["routes"].size(), 3u);
    EXPECT_EQ(body["routes"][0]["nat_ready"], true);
    EXPECT_EQ(body["routes"][0]["lan_reachable"], true);
    EXPECT_EQ(body["routes"][0]["probe_target"], "192.168.1.5:80");
    EXPECT_EQ(body["routes"][1]["lan_reachable"], false) << "no probe configured";
  }
  // Health is checked once per tick, not once per route: two ticks with three routes give 2, not
  // 6. The single configured probe likewise runs once in each tick.
  EXPECT_EQ(health_checks, 2);
  EXPECT_EQ(probed, (std::vector<std::string>{"192.168.1.5:80", "192.168.1.5:80"}));

  // Three intervals of 300 seconds need a lease of 900, so 899 makes the acknowledgement invalid
  // and the tick returns the error.
  endpoints_.SetHeartbeatTimes(300, 899);
  auto refused = (*session)->tick(Context::Background());
  EXPECT_EQ(refused.error().message(), "gateway heartbeat acknowledgment is invalid");
  EXPECT_EQ((*session)->sequence(), 3u);
}

TEST_F(GatewayControlTest, HeartbeatNeedsABinding) {
  // The binding is checked at creation, so a session with an unusable one never gets as far as a
  // tick.
  EXPECT_EQ(gatewayHeartbeatSession::Create(config(), "short", {}).error().message(),
            "TLS session cannot bind gateway health reports");
}

}  // namespace
}  // namespace velora

#include "desktop/network/gateway/gateway_fake_runner.h"
#include "desktop/network/gateway/gateway_service.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

// The whole service over a fake host: the gateway starts, its heartbeat reports with the
// connection's binding and rising sequences, and a stop ends both and leaves no journal.
TEST_F(GatewayControlTest, ServiceStartsHeartbeatAndStopLeavesNothing) {
  gatewayReportOptions options{Url(), "", nullptr};
  ASSERT_TRUE(gatewayReports(Context::Background(), config(), options, false).second.ok());
  endpoints_.ApproveAll();
  // Interval 1 is refused, so 2 is the shortest whole number that works, with a lease of three
  // intervals. It lets a second heartbeat arrive well within the 10 seconds waited below.
  endpoints_.SetHeartbeatTimes(2, 6);
  testsupport::TempDir dir("gateway-service");
  Config c = config();
  // The journal and the forwarding lock both live in the temporary folder, so the test does not
  // touch the machine's own gateway state.
  c.Gateway.StateFile = dir / "gw.json";
  auto runner = std::make_shared<gatewaytest::FakeRunner>();
  // Forwarding reads as already on, and the route query below answers with an empty list, meaning
  // that no return route exists yet.
  runner->Answer("sysctl -n net.ipv4.ip_forward", {"1\n", {}});
  runner->Answer("ip -j", {"[]", {}});
  gatewayManagerOptions manager_options;
  manager_options.runner = runner;
  manager_options.platform = "linux";
  manager_options.inspect = [](const gatewaySpec&) { return Error(); };
  manager_options.forwarding_lock_path = dir / "forwarding.lock";
  gatewayHeartbeatDeps heartbeat;
  heartbeat.health = [](const Ctx&) { return Error(); };
  heartbeat.probe = [](const Ctx&, const std::string&, const std::string&, const std::string&) { return Error(); };
  GatewayService service(c, manager_options, heartbeat);
  const std::string binding(64, 'b');
  std::vector<std::string> warnings;
  std::mutex warnings_mu;
  Error started = service.Start("ppp0", "10.99.0.2", "", [&] { return Result<std::string>(binding); },
                                [&](const Error& e) {
                                  // Warnings can arrive while the test waits for heartbeats, so
                                  // the list is locked here and again where it is read.
                                  std::lock_guard lock(warnings_mu);
                                  warnings.push_back(e.message());
                                });
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_TRUE(service.manager().IsActive());
  EXPECT_TRUE(std::filesystem::exists(c.Gateway.StateFile));
  // Two heartbeats have to arrive before the stop; with only one, the check for rising sequences
  // would prove nothing.
  ASSERT_TRUE(service_.WaitCount("/api/v1/devices/gateway-heartbeat", 2, std::chrono::seconds(10)));
  ASSERT_TRUE(service.Stop(false).ok());
  EXPECT_FALSE(service.HeartbeatRunning());
  EXPECT_FALSE(service.manager().IsActive());
  EXPECT_FALSE(std::filesystem::exists(c.Gateway.StateFile));
  const auto sent = endpoints_.heartbeats();
  // At least two, not exactly two, because another heartbeat may have gone out between the wait
  // and the stop.
  ASSERT_GE(sent.size(), 2u);
  for (size_t i = 0; i < sent.size(); ++i) {
    auto body = nlohmann::json::parse(sent[i]);
    EXPECT_EQ(body["session_binding"], binding);
    EXPECT_EQ(body["sequence"], i + 1);
  }
  std::lock_guard lock(warnings_mu);
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  const auto commands = runner->commands();
  auto ran = [&](const std::string& prefix) {
    // Matches by prefix because the full commands end in values that differ between gateways. The
    // route metric, for one, comes from the owner: first digits 00ffff are 65535, mod 30000 that
    // is 5535, which gives 55535.
    return std::any_of(commands.begin(), commands.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(ran("iptables -w 5 -t filter -N SSTPG_"));
  EXPECT_TRUE(ran("ip -4 route add 10.8.0.0/24 dev ppp0 proto static metric "));
  // Position 1 puts the jump ahead of the rules already in POSTROUTING, and eth1 is the LAN
  // interface from Registered().
  EXPECT_TRUE(ran("iptables -w 5 -t nat -I POSTROUTING 1 -o eth1"));
}

}  // namespace
}  // namespace velora
