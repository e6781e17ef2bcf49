// The route ownership service's rows in the terms of the full tunnel's proof: what the
// Linux table prints for the tunnel's own split defaults must read as the journaled
// route, and nothing else may.
#include "desktop/tunnel/session/session_full_tunnel.h"

#include <gtest/gtest.h>

#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routesync/route_sync_prefixes.h"

namespace velora {
namespace {

routeSyncOSRoute Row(const std::string& prefix, const std::string& device, const std::string& gateway,
                     const std::string& protocol, int64_t index = 0) {
  routeSyncOSRoute row;
  row.Exists = true;
  row.Prefix = *dnspolicy::ParseIPPrefix(prefix);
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
      {"IPv6 on-link stays without gateway", Row("2000::/3", "cvtun0", "", owned), "", "NetMgmt", 7},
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

}  // namespace
}  // namespace velora
