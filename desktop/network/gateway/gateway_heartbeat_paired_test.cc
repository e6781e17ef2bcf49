// The heartbeat in the mode "paired_services": leases follow only acknowledged routes
// served directly over the LAN, for 3 x min(interval, 5 s); the rest are withdrawn
// before the report is sent, and a refused acknowledgement renews nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/network/gateway/gateway_heartbeat.h"
#include "desktop/network/gateway/gateway_heartbeat_test_util.h"

namespace velora {
namespace {

using gatewaytest::Eligible;
using gatewaytest::View;

constexpr const char* kFirst = "11111111111111111111111111111111";
constexpr const char* kSecond = "22222222222222222222222222222222";

// Publishes two prefixes on eth1, the interface that View names by default, so the listed routes
// pass the tick's selection.
Config Paired() {
  Config c = gatewaytest::RegisteredDevice();
  c.Gateway.Enabled = true;
  c.Gateway.Mode = "paired_services";
  c.Gateway.LANInterface = "eth1";
  c.Gateway.PublishedCIDRs = {"192.168.1.0/24", "192.168.2.0/24"};
  c.Gateway.AllowedSources = {"10.8.0.0/24"};
  c.Gateway.ServiceGrants = {{"192.168.1.10", "tcp", 80}, {"192.168.2.10", "tcp", 80}};
  c.Gateway.Pairing = GatewayPairingConfig{5000, {}};
  c.Gateway.ControlURL = "https://control.example.test";
  // With a target configured, an empty probe_target in a report must come from the paired mode and
  // not from a missing setting.
  c.Gateway.HealthProbes = {{"192.168.1.0/24", "192.168.1.5:80"}};
  return c;
}

// Keeps each call in order; updated and expiries grow together, so equal indexes belong to the
// same call.
struct RecordingLeaseFeed : LANPairLeaseFeed {
  std::vector<LANPairRouteViews> withdrawn, updated;
  std::vector<Clock::time_point> expiries;
  void withdrawChanged(const LANPairRouteViews& eligible) override { withdrawn.push_back(eligible); }
  void update(const LANPairRouteViews& approved, Clock::time_point expiry) override {
    updated.push_back(approved);
    expiries.push_back(expiry);
  }
};

// A tick reaches only directRoutes and leases; the other overrides return inert values. Tests set
// direct to choose which prefixes count as served over the LAN.
struct LeaseFeedPaired : gatewayPairedRuntime {
  RecordingLeaseFeed feed;
  std::map<std::string, bool> direct;
  Error listen(const std::string&, const std::string&, uint16_t, uint32_t) override { return {}; }
  bool allowsPacket(std::span<const uint8_t>, bool) override { return false; }
  std::map<std::string, bool> directRoutes(const Ctx&) override { return direct; }
  LANPairLeaseFeed& leases() override { return feed; }
  std::shared_ptr<gatewayPairedResets> abortTransports() override { return nullptr; }
  void close() override {}
};

class GatewayHeartbeatPairedTest : public ::testing::Test {
 protected:
  // The session takes the current paired_, so a test must replace it before calling this. The
  // callbacks refer to the fixture, which therefore has to outlive the session.
  std::unique_ptr<gatewayHeartbeatSession> Session() {
    gatewayHeartbeatDeps deps;
    deps.transport = control_.transport();
    deps.paired = paired_;
    // Both stubs succeed and count their calls, so a tick that used them would show up in the
    // counters and could report nat_ready as true.
    deps.health = [this](const Ctx&) {
      ++health_checks_;
      return Error();
    };
    deps.probe = [this](const Ctx&, const std::string&, const std::string&, const std::string&) {
      ++probes_;
      return Error();
    };
    // 64 repeated hex digits meet the form that Create demands of a binding.
    auto made = gatewayHeartbeatSession::Create(Paired(), std::string(64, 'b'), deps);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? std::move(*made) : nullptr;
  }
  gatewaytest::FakeGatewayControl control_;
  std::shared_ptr<LeaseFeedPaired> paired_ = std::make_shared<LeaseFeedPaired>();
  int health_checks_ = 0, probes_ = 0;
};

TEST_F(GatewayHeartbeatPairedTest, LeasesOnlyDirectlyServedAcknowledgedRoutes) {
  // Both routes are listed and acknowledged alike; only the direct flag differs, so it alone
  // decides which one is leased.
  paired_->direct = {{"192.168.1.0/24", true}, {"192.168.2.0/24", false}};
  control_.listed = nlohmann::json::array({View(kFirst, "192.168.1.0/24"), View(kSecond, "192.168.2.0/24")});
  control_.acknowledged =
      nlohmann::json::array({Eligible(View(kFirst, "192.168.1.0/24")), Eligible(View(kSecond, "192.168.2.0/24"))});
  auto session = Session();
  ASSERT_NE(session, nullptr);
  // Taken before the tick so that the expiry can be bracketed from both sides without a fixed
  // clock.
  const auto before = Clock::now();
  auto next = session->tick(Context::Background());
  ASSERT_TRUE(next.ok()) << next.error().message();
  // The fake control service answers with its default of 30 s, and min(30, 5) gives 5.
  EXPECT_EQ(next->count(), 5) << "the interval is capped at 5 s in paired mode";

  const LANPairRouteViews first_only{{"192.168.1.0/24", {kFirst, 3}}};
  // withdrawChanged is given the routes that may keep their leases, not those to remove, so the
  // first prefix is expected here and the second is absent.
  ASSERT_EQ(paired_->feed.withdrawn.size(), 1u);
  EXPECT_EQ(paired_->feed.withdrawn[0].size(), 1u);
  EXPECT_EQ(paired_->feed.withdrawn[0].at("192.168.1.0/24").id, kFirst);
  ASSERT_EQ(paired_->feed.updated.size(), 1u);
  EXPECT_EQ(paired_->feed.updated[0].size(), 1u);
  EXPECT_EQ(paired_->feed.updated[0].at("192.168.1.0/24").revision, 3);
  // The expiry is the renewal time plus 3 x 5 s, and the renewal happens between the two clock
  // readings.
  EXPECT_GE(paired_->feed.expiries[0], before + std::chrono::seconds(15));
  EXPECT_LE(paired_->feed.expiries[0], Clock::now() + std::chrono::seconds(15));

  // No health check and no probe; every route reports nat_ready false and no target.
  EXPECT_EQ(health_checks_, 0);
  EXPECT_EQ(probes_, 0);
  // Only posted reports are recorded, not the listing request. The report still holds both routes,
  // including the one that is not served directly.
  ASSERT_EQ(control_.reports.size(), 1u);
  for (const auto& route : control_.reports[0]["routes"]) {
    EXPECT_EQ(route["nat_ready"], false);
    EXPECT_EQ(route["probe_target"], "");
  }
}

// Runs one tick per row. Both prefixes are served directly in every row, so the outcome depends on
// the listed and acknowledged views alone.
TEST_F(GatewayHeartbeatPairedTest, GrantTable) {
  struct Case {
    const char* name;
    nlohmann::json listed;
    nlohmann::json acknowledged;
    int64_t interval;
    // Not checked for a refused acknowledgement, where no update is expected at all.
    size_t granted;
    int64_t next;  // seconds; 0 for a refused acknowledgement
  };
  nlohmann::json offline_ack = Eligible(View(kFirst, "192.168.1.0/24", false));
  nlohmann::json revoked = View(kFirst, "192.168.1.0/24");
  revoked["approval_state"] = "revoked";
  revoked["revoked_at"] = 25;
  revoked["state"] = "revoked";
  // Eligible has to come after the change of approval_state, because it derives the health state
  // from it: "withdrawn" here, where the approved view would get "unhealthy".
  nlohmann::json unapproved = Eligible(revoked);
  // An interval of 2 stays 2 and 30 becomes 5. The last row is refused because its empty route
  // list omits the submitted route.
  const std::vector<Case> cases = {
      {"granted, short interval kept", nlohmann::json::array({View(kFirst, "192.168.1.0/24")}),
       nlohmann::json::array({Eligible(View(kFirst, "192.168.1.0/24"))}), 2, 1, 2},
      {"offline when listed: withdrawn before the report", nlohmann::json::array({View(kFirst, "192.168.1.0/24", false)}),
       nlohmann::json::array({Eligible(View(kFirst, "192.168.1.0/24", false))}), 30, 0, 5},
      {"offline in the acknowledgement", nlohmann::json::array({View(kFirst, "192.168.1.0/24")}), nlohmann::json::array({offline_ack}), 30, 0, 5},
      {"no longer approved in the acknowledgement", nlohmann::json::array({View(kFirst, "192.168.1.0/24")}), nlohmann::json::array({unapproved}), 30, 0, 5},
      {"acknowledgement omits the route", nlohmann::json::array({View(kFirst, "192.168.1.0/24")}), nlohmann::json::array(), 30, 0, 0},
  };
  for (const Case& c : cases) {
    // A new feed for each row keeps the expected call counts at one; the session created below
    // picks it up.
    paired_ = std::make_shared<LeaseFeedPaired>();
    paired_->direct = {{"192.168.1.0/24", true}, {"192.168.2.0/24", true}};
    control_.listed = c.listed;
    control_.acknowledged = c.acknowledged;
    control_.interval = c.interval;
    // The smallest lease the check accepts: 6 for an interval of 2, 90 for 30.
    control_.lease = 3 * c.interval;
    auto session = Session();
    ASSERT_NE(session, nullptr);
    auto next = session->tick(Context::Background());
    // Holds for the refused row too, since the withdrawal comes before the report.
    EXPECT_EQ(paired_->feed.withdrawn.size(), 1u) << c.name;
    if (c.next == 0) {
      EXPECT_FALSE(next.ok()) << c.name;
      EXPECT_TRUE(paired_->feed.updated.empty()) << c.name << ": a refused acknowledgement renews nothing";
      continue;
    }
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().message();
    EXPECT_EQ(next->count(), c.next) << c.name;
    // An accepted reply that grants nothing still causes one update, with an empty set.
    ASSERT_EQ(paired_->feed.updated.size(), 1u) << c.name;
    EXPECT_EQ(paired_->feed.updated[0].size(), c.granted) << c.name;
  }
}

}  // namespace
}  // namespace velora
