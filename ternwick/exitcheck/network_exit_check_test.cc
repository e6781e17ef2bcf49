/*
 * Runs the probe against a scripted network system, so each outcome can be produced without
 * touching the machine's adapters. The real provider sits on top of the script and decides when to
 * read the tables; the test changes only the read count, the read at which the adapter goes down,
 * and the presence of a route. One test covers success, a change between capture and validation,
 * no usable path, and the record without a probe.
 */
#include "ternwick/exitcheck/network_exit_check.h"

#include <gtest/gtest.h>

#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::exitcheck {
namespace {

// One physical adapter with a default route; `reads` counts adapter table reads, and
// from read `changeAt` on the adapter is down.
class scriptedSystem : public physical::SystemNetwork {
 public:
  int reads = 0;
  int changeAt = 1000;
  bool routes = true;
  Result<std::vector<physical::Adapter>> Adapters() override {
    physical::Adapter a;
    a.name = "eth0";
    a.index4 = a.index6 = 2;
    // Counts first, then compares: with changeAt 3, reads 1 and 2 show the adapter up and read 3
    // shows it down.
    a.up = ++reads < changeAt;
    a.hardware = true;
    a.mtu = 1500;
    a.addresses = {{netstack::Address::Parse("192.0.2.5"), 24, true}};
    a.dns = {*physical::IPAddr::Parse("192.0.2.53")};
    return std::vector<physical::Adapter>{a};
  }
  Result<std::vector<physical::RouteRow>> Routes() override {
    std::vector<physical::RouteRow> rows;
    // Prefix length 0 makes this the default route, and interface 2 matches the adapter's index.
    if (routes) rows.push_back({2, netstack::Address::Parse("0.0.0.0"), 0, netstack::Address::Parse("192.0.2.1"), 0});
    return rows;
  }
  Error BindInterface(intptr_t, const physical::Profile&) override { return {}; }
};

TEST(NetworkExitCheckTest, ProbeOutcomes) {
  auto system = std::make_shared<scriptedSystem>();
  NetworkExitInfo ok = checkNetworkExit(Context::Background(), physical::Provider(system));
  EXPECT_TRUE(ok.CanStart && ok.PhysicalNetworkAvailable);
  // Compares the whole text, which fixes the key order and the presence of an empty code.
  EXPECT_EQ(ok.MarshalJSON(),
            "{\"schemaVersion\":1,\"sdkVersion\":\"0.1.0-p4.1\",\"platform\":\"windows\",\"scope\":\"platform_pool\","
            "\"state\":\"off\",\"canStart\":true,\"physicalNetworkAvailable\":true,"
            "\"requiredBackendCapability\":\"runtime_fencing_v1\",\"code\":\"\"}");

  // The first probe has advanced the count, so it starts again for changeAt to hit the validation.
  system->reads = 0;
  system->changeAt = 3;  // capture reads twice (candidates, identity); the validation sees it down
  NetworkExitInfo changed = checkNetworkExit(Context::Background(), physical::Provider(system));
  EXPECT_FALSE(changed.CanStart);
  EXPECT_EQ(changed.Code, "physical_network_changed");

  // The count runs on, so the adapter is still down and now has no route either; acquiring fails
  // before any validation.
  system->routes = false;
  NetworkExitInfo none = checkNetworkExit(Context::Background(), physical::Provider(system));
  EXPECT_FALSE(none.CanStart || none.PhysicalNetworkAvailable);
  EXPECT_EQ(none.Code, "physical_network_unavailable");

  // Shows the same two flags as a failed probe; only the empty code tells them apart.
  NetworkExitInfo plain = networkExitInfo();
  EXPECT_FALSE(plain.CanStart || plain.PhysicalNetworkAvailable);
  EXPECT_TRUE(plain.Code.empty());
}

}  // namespace
}  // namespace velora::ternwick::exitcheck
