/*
 * Runs validateRemoteGatewayRoutes over one fixed set of interfaces and a single server address,
 * comparing exact messages, so both the wording and the order of the checks are pinned.
 */
#include "desktop/network/gateway/gateway_route_check.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(GatewayRouteCheckTest, ConflictsInOrder) {
  const std::vector<gatewayInterface> interfaces = {
      {"lo", 1, true, true, {"127.0.0.1/8"}},
      {"eth0", 2, true, false, {"192.168.1.20/24"}},
      {"wlan0", 3, false, false, {"10.20.0.5/16"}},
      {"ppp0", 4, true, false, {"10.99.0.2/32"}},
  };
  // Given in IPv4-mapped form, so the last case passes only if the check converts it before
  // comparing.
  const std::vector<netaddr::IPAddr> servers = {*netaddr::ParseIPAddr("::ffff:203.0.113.10")};
  struct Case {
    std::vector<std::string> targets;
    std::string tun;
    std::string want;
  };
  // An empty want means success. The wlan0 cases show that a down interface still counts, and that
  // with ppp9 absent the overlap is reported first.
  const std::vector<Case> cases = {
      {{"172.16.0.0/16", "172.17.0.0/16"}, "ppp0", ""},
      {{"172.16.0.0/16"}, "ppp0-with-a-long-name", "an actual VPN interface name is required"},
      {{}, "ppp0", "at least one target CIDR is required"},
      {{"10.20.4.0/24"}, "ppp0", "target 10.20.4.0/24 overlaps local network 10.20.0.0/16 on wlan0"},
      {{"10.20.4.0/24"}, "ppp9", "target 10.20.4.0/24 overlaps local network 10.20.0.0/16 on wlan0"},
      {{"172.16.0.0/16"}, "ppp9", "VPN interface ppp9 is not active"},
      {{"203.0.113.0/24"}, "ppp0", "target 203.0.113.0/24 would route the VPN server 203.0.113.10 back into the tunnel"},
  };
  for (const Case& c : cases) {
    Error err = validateRemoteGatewayRoutes(c.targets, c.tun, interfaces, servers);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << c.tun;
  }
}

}  // namespace
}  // namespace velora
