/*
 * Checks the choice of VPN DNS servers and the undoing of session changes. The selection is
 * table-driven and compares both the list and its source label. The exclusion test adds resolver
 * routes, lets another entry arrive, then clears, to show that only the session's own entry goes.
 */
#include "desktop/tunnel/session/session_dns.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

UpstreamConfig Upstream(std::string addr, std::string bootstrap = "") {
  UpstreamConfig u;
  u.Addr = std::move(addr);
  u.BootstrapAddress = std::move(bootstrap);
  return u;
}

using Strings = std::vector<std::string>;

TEST(SessionDnsTest, SelectVPNDNSServers) {
  struct Case {
    const char* name;
    Strings configured;
    bool override_flag;
    Strings ppp;
    Strings want;
    const char* source;
  };
  // Taken from the default configuration, so the last case follows a change of the defaults.
  const Strings defaults = DefaultConfig().DNS;
  const Case cases[] = {
      {"override wins", {"9.9.9.9"}, true, {"10.0.0.53"}, {"9.9.9.9"}, "configured override"},
      {"override without a list falls to PPP", {}, true, {"10.0.0.53"}, {"10.0.0.53"}, "server PPP"},
      {"PPP global unicast only, in order, once",
       {"9.9.9.9"}, false,
       {"10.0.0.53", "127.0.0.1", "0.0.0.0", "224.0.0.1", "169.254.1.1", "10.0.0.53", "2001:db8::53", "fe80::1",
        "::1", "255.255.255.255", "not-an-ip", "fe80::1%eth0"},
       {"10.0.0.53", "2001:db8::53"}, "server PPP"},
      {"no usable PPP server: configured", {"9.9.9.9"}, false, {"127.0.0.1"}, {"9.9.9.9"}, "configured fallback"},
      {"nothing at all: defaults", {}, false, {}, defaults, "default fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VpnDnsChoice got = selectVPNDNSServers(c.configured, c.override_flag, c.ppp);
    EXPECT_EQ(got.servers, c.want);
    EXPECT_EQ(got.source, c.source);
  }
}

TEST(SessionDnsTest, SessionExclusionsAreTakenBackExactly) {
  Config config = DefaultConfig();
  config.ExcludeRoutes = {"192.168.0.0/16", "223.5.5.5"};
  config.DnsProxyConfig.LocalUpstreams = {Upstream("223.5.5.5:53"), Upstream("119.29.29.29:53")};
  config.DnsProxyConfig.physicalBindAddr = "192.168.1.10";
  config.DnsProxyConfig.policyFetchIPs = {"1.2.3.4"};
  SessionDnsState state;
  state.AddResolverExclusions(config);
  EXPECT_EQ(config.ExcludeRoutes, (Strings{"192.168.0.0/16", "223.5.5.5", "119.29.29.29"}));
  EXPECT_EQ(state.sessionRouteExclusions(), Strings{"119.29.29.29"});

  config.ExcludeRoutes.push_back("10.1.0.0/16");  // added by someone else meanwhile: kept
  state.clearSessionDNSSettings(config);
  EXPECT_EQ(config.ExcludeRoutes, (Strings{"192.168.0.0/16", "223.5.5.5", "10.1.0.0/16"}));
  EXPECT_TRUE(state.sessionRouteExclusions().empty());
  EXPECT_TRUE(config.DnsProxyConfig.physicalBindAddr.empty());
  EXPECT_TRUE(config.DnsProxyConfig.policyFetchIPs.empty());
  // No derived upstreams were set in this test, so clearing them must leave both configured ones.
  EXPECT_EQ(config.DnsProxyConfig.LocalUpstreams.size(), 2u);  // configuration keys untouched
}

}  // namespace
}  // namespace velora
