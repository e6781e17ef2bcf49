// The full tunnel's route ownership proof and its predicate.
#include "desktop/tunnel/fulltunnel/full_tunnel_route_proof.h"

#include <gtest/gtest.h>

#include <functional>

namespace velora {
namespace {

// Lower case and without braces, while the fixture supplies the looked-up GUID in braces and upper
// case. The accepted cases therefore pass only if the proof treats both spellings as one adapter.
constexpr const char* kProofTunGUID = "0f0e0d0c-0b0a-0908-0706-050403020100";

windowsRouteIntent Capture(const std::string& destination) {
  windowsRouteIntent e;
  e.Kind = "vpn";
  e.Route.Spec = windowsRouteSpec{destination, "128.0.0.0", "0.0.0.0", 30, 5};
  e.Route.InterfaceGUID = kProofTunGUID;
  e.Route.Protocol = "NetMgmt";
  e.Route.PolicyStore = "ActiveStore";
  e.Status = "created";
  return e;
}

// The default metric 5 equals the one Capture records; the IPv6 rows pass 256 instead.
FullTunnelOSRoute Row(const std::string& prefix, int64_t metric = 5) {
  FullTunnelOSRoute r;
  r.Prefix = prefix;
  r.Device = "velora0";
  r.InterfaceIndex = 30;
  r.Gateway = "0.0.0.0";
  r.Protocol = "NetMgmt";
  r.Metric = metric;
  return r;
}

// Holds an input that the proof accepts, so a test can alter one fact and attribute the outcome to
// it.
class FullTunnelProofTest : public ::testing::Test {
 protected:
  FullTunnelProofTest() {
    policy_.TUNIndex = 30;
    policy_.TUNGUID = kProofTunGUID;
    policy_.Active = true;
    input_.policy = &policy_;
    input_.tunGUIDNow = "{0F0E0D0C-0B0A-0908-0706-050403020100}";
    input_.tunDevice = "velora0";
    input_.journal.BootID = "boot-1";
    input_.journal.Entries = {Capture("0.0.0.0"), Capture("128.0.0.0")};
    input_.currentBootID = "boot-1";
    // The order matters to Refusals, which reaches the second capture route as index 1 and the
    // IPv6 route as index 2 or as the last row.
    input_.osRoutes = {Row("0.0.0.0/1"), Row("128.0.0.0/1"), Row("2000::/3", 256)};
    input_.tunnelIPv6Routes = {Row("2000::/3", 256)};
  }
  advancedFullTunnelPolicy policy_;
  FullTunnelProofInput input_;
};

TEST_F(FullTunnelProofTest, CaptureRoutesCoverShorterGrantsOnly) {
  Result<FullTunnelRouteClaim> claim = advancedManagedRouteProof(input_);
  ASSERT_TRUE(claim.ok()) << claim.error().message();
  EXPECT_TRUE((*claim)(Row("0.0.0.0/1"), "10.0.0.0/8"));
  EXPECT_FALSE((*claim)(Row("0.0.0.0/1"), "0.0.0.0/1"));     // not strictly shorter
  EXPECT_FALSE((*claim)(Row("0.0.0.0/1"), "192.168.0.0/16"));  // the other half
  EXPECT_FALSE((*claim)(Row("0.0.0.0/1", 9), "10.0.0.0/8"));   // not as recorded
  EXPECT_TRUE((*claim)(Row("2000::/3", 256), "2001:db8::/32"));
  FullTunnelOSRoute foreign = Row("0.0.0.0/1");
  foreign.Device = "eth0";
  EXPECT_FALSE((*claim)(foreign, "10.0.0.0/8"));

  // A null policy is a success whose predicate claims nothing, not an error.
  input_.policy = nullptr;
  Result<FullTunnelRouteClaim> none = advancedManagedRouteProof(input_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE((*none)(Row("0.0.0.0/1"), "10.0.0.0/8"));
}

TEST_F(FullTunnelProofTest, Refusals) {
  struct Case {
    std::string label;
    std::function<void(FullTunnelProofInput&)> change;
    std::string want;
  };
  // A missing or doubled capture route reports "disappeared", a single altered one "changed", so
  // both texts are pinned exactly.
  const std::vector<Case> cases = {
      {"capture route deleted", [](FullTunnelProofInput& in) { in.osRoutes.erase(in.osRoutes.begin()); },
       "advanced managed default route disappeared or became ambiguous"},
      {"capture route twice", [](FullTunnelProofInput& in) { in.osRoutes.push_back(Row("0.0.0.0/1")); },
       "advanced managed default route disappeared or became ambiguous"},
      {"capture metric changed", [](FullTunnelProofInput& in) { in.osRoutes[1].Metric = 9; },
       "advanced managed default route changed or became ambiguous"},
      {"tunnel adapter replaced", [](FullTunnelProofInput& in) { in.tunGUIDNow = "6b29fc40-ca47-1067-b31d-00dd010662da"; },
       "advanced managed TUN identity changed"},
      {"another boot", [](FullTunnelProofInput& in) { in.currentBootID = "boot-2"; },
       "advanced split-default ownership belongs to another boot"},
      {"pending capture", [](FullTunnelProofInput& in) { in.journal.Entries[0].Status = "pending"; },
       "invalid advanced split-default ownership proof"},
      {"IPv6 route changed", [](FullTunnelProofInput& in) { in.osRoutes[2].Metric = 1; },
       "IPv6 full-tunnel route identity changed"},
      {"IPv6 route missing", [](FullTunnelProofInput& in) { in.osRoutes.pop_back(); },
       "IPv6 full-tunnel route missing or ambiguous"},
  };
  for (const Case& c : cases) {
    // A fresh copy keeps one case's change out of the next. The copy still points at the same
    // policy_, which no case modifies.
    FullTunnelProofInput in = input_;
    c.change(in);
    Result<FullTunnelRouteClaim> claim = advancedManagedRouteProof(in);
    ASSERT_FALSE(claim.ok()) << c.label;
    EXPECT_EQ(claim.error().message(), c.want) << c.label;
  }
}

}  // namespace
}  // namespace velora
