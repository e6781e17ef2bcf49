// The route ownership service's rows in the terms of the full tunnel's proof: what the
// Linux table prints for the tunnel's own split defaults must read as the journaled
// route, and nothing else may.
#include "desktop/tunnel/session/session_full_tunnel.h"

#include <gtest/gtest.h>

#include "desktop/network/ipv6routes/fake_ipv6_route_system.h"
#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routesync/route_sync_prefixes.h"

namespace velora {
namespace {

routeSyncOSRoute Row(const std::string& prefix, const std::string& device, const std::string& gateway,
                     const std::string& protocol, int64_t index = 0) {
  routeSyncOSRoute row;
  row.Exists = true;
  row.Prefix = *netaddr::ParseIPPrefix(prefix);
  row.Device = device;
  row.Gateway = gateway;
  row.Protocol = protocol;
  row.Metric = 50;
  row.IfIndex = index;
  return row;
}

TEST(FullTunnelOSRoute, RowsReadInTheProofsTerms) {
  const std::string owned = std::to_string(kLinuxOwnedRouteProtocol);
  struct Case {
    const char* name;
    routeSyncOSRoute row;
    std::string gateway, protocol;
    int64_t index;
  };
  const std::vector<Case> cases = {
      {"own split default on Linux", Row("0.0.0.0/1", "cvtun0", "", owned), "0.0.0.0", "NetMgmt", 7},
      {"another protocol stays as printed", Row("0.0.0.0/1", "cvtun0", "", "static"), "0.0.0.0", "static", 7},
      {"another device has no index of the tunnel", Row("0.0.0.0/1", "eth0", "", owned), "0.0.0.0", "NetMgmt", -1},
      {"a row with its own index keeps it", Row("0.0.0.0/1", "cvtun0", "0.0.0.0", "NetMgmt", 12), "0.0.0.0",
       "NetMgmt", 12},
      {"a routed row keeps its gateway", Row("10.0.0.0/8", "cvtun0", "10.0.0.1", owned), "10.0.0.1", "NetMgmt", 7},
      {"IPv6 on-link reads as ::", Row("2000::/3", "cvtun0", "", owned), "::", "NetMgmt", 7},
  };
  for (const Case& c : cases) {
    const FullTunnelOSRoute out = fullTunnelOSRouteOf(c.row, "cvtun0", 7);
    EXPECT_EQ(out.Prefix, routeSyncPrefixText(c.row.Prefix)) << c.name;
    EXPECT_EQ(out.Store, "ActiveStore") << c.name;
    EXPECT_EQ(out.Gateway, c.gateway) << c.name;
    EXPECT_EQ(out.Protocol, c.protocol) << c.name;
    EXPECT_EQ(out.InterfaceIndex, c.index) << c.name;
    EXPECT_EQ(out.Metric, 50) << c.name;
  }
}

// An IPv6 grant inside the tunnel's own IPv6 capture routes: the Linux table's rows of
// those routes are the full tunnel's, so the grant is no conflict; before the routes are
// installed nothing is claimed, and a foreign route on the same prefix fails the proof.
TEST(FullTunnelOSRoute, TheTunnelsOwnIPv6RoutesCoverAnIPv6Grant) {
  const std::string owned = std::to_string(kLinuxOwnedRouteProtocol);
  desktopIPv6Routes installed("cvtun0", "fd00:1::2", 7, {"::/1", "8000::/1"}, 50, std::make_shared<FakeRouteSystem>());
  advancedFullTunnelPolicy policy;
  policy.TUNIndex = 7;
  policy.TUNGUID = "0f0e0d0c-0b0a-0908-0706-050403020100";
  policy.Active = true;
  auto proof = [&](const desktopIPv6Routes* routes, const std::vector<routeSyncOSRoute>& table) {
    FullTunnelProofInput input;
    input.policy = &policy;
    input.tunGUIDNow = policy.TUNGUID;
    input.tunDevice = "cvtun0";
    input.tunnelIPv6Routes = fullTunnelIPv6RoutesOf(routes);
    for (const routeSyncOSRoute& row : table) input.osRoutes.push_back(fullTunnelOSRouteOf(row, "cvtun0", 7));
    return advancedManagedRouteProof(input);
  };
  const std::vector<routeSyncOSRoute> table = {Row("::/1", "cvtun0", "", owned), Row("8000::/1", "cvtun0", "", owned)};
  const FullTunnelOSRoute low = fullTunnelOSRouteOf(table[0], "cvtun0", 7);

  Result<FullTunnelRouteClaim> claim = proof(&installed, table);
  ASSERT_TRUE(claim.ok()) << claim.error().message();
  EXPECT_TRUE((*claim)(low, "2001:db8:9::/64"));
  EXPECT_FALSE((*claim)(low, "::/1"));  // not strictly shorter
  EXPECT_FALSE((*claim)(low, "10.9.0.0/24"));

  Result<FullTunnelRouteClaim> none = proof(nullptr, table);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE((*none)(low, "2001:db8:9::/64"));

  std::vector<routeSyncOSRoute> foreign = table;
  foreign[1].Protocol = "static";
  Result<FullTunnelRouteClaim> changed = proof(&installed, foreign);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "IPv6 full-tunnel route identity changed");
  Result<FullTunnelRouteClaim> missing = proof(&installed, {table[0]});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "IPv6 full-tunnel route missing or ambiguous");
}

}  // namespace
}  // namespace velora
