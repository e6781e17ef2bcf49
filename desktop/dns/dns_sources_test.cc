/*
 * Checks the choice of tunnel DNS servers, the rule for recognising a network, the 30-second cache
 * and the taking back of session changes. The cache tests inject a clock they move by hand, so
 * ages are exact and nothing sleeps. The teardown tests change the configuration between set-up
 * and clean-up, as a user might, and expect those changes to survive. No test touches the real
 * network or system settings.
 */
#include "desktop/dns/dns_sources.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

// Proto and weight keep their defaults, which is enough for tests that look only at addresses.
UpstreamConfig Upstream(std::string addr, std::string bootstrap = "") {
  UpstreamConfig u;
  u.Addr = std::move(addr);
  u.BootstrapAddress = std::move(bootstrap);
  return u;
}

using Strings = std::vector<std::string>;

// The rows walk down the order of preference: override, PPP servers, configured list, defaults.
TEST(SessionDnsTest, SelectVPNDNSServers) {
  struct Case {
    const char* name;
    Strings configured;
    bool override_flag;
    Strings ppp;
    Strings want;
    const char* source;
  };
  // Read from the default configuration rather than spelled out, so the last row keeps holding
  // when the defaults change.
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

  config.ExcludeRoutes.push_back("10.1.0.0/16");    // added by someone else meanwhile: kept
  config.ExcludeRoutes.push_back("119.29.29.29");  // a copy of the session's entry: goes too
  state.clearSessionDNSSettings(config);
  EXPECT_EQ(config.ExcludeRoutes, (Strings{"192.168.0.0/16", "223.5.5.5", "10.1.0.0/16"}));
  EXPECT_TRUE(state.sessionRouteExclusions().empty());
  EXPECT_TRUE(config.DnsProxyConfig.physicalBindAddr.empty());
  EXPECT_TRUE(config.DnsProxyConfig.policyFetchIPs.empty());
  // No derivation was installed here, so the clean-up has no upstream list to put back and both
  // entries stay.
  EXPECT_EQ(config.DnsProxyConfig.LocalUpstreams.size(), 2u);  // configuration keys untouched
}

// An identifiable IPv4 profile; tests vary the router or SSID to stand for a different network.
PhysicalNetworkProfile Network(std::string router, std::string ssid = "") {
  PhysicalNetworkProfile p;
  p.ServiceName = p.InterfaceName = "eth0";
  p.InterfaceIndex = 2;
  p.IPAddress = "192.168.1.20";
  p.Router = std::move(router);
  p.SSID = std::move(ssid);
  return p;
}

TEST(SessionDnsCacheTest, SameNetworkRule) {
  PhysicalNetworkProfile v6;
  v6.ServiceName = v6.InterfaceName = "wlan0";
  v6.IPv6Address = "2001:db8::5";
  v6.IPv6Router = "fe80::1";
  PhysicalNetworkProfile noGateway = v6;
  // The router is still set; what makes this profile unidentifiable is that its only address is
  // now link-local.
  noGateway.IPv6Address = "fe80::5";
  // IPMode and DNSServers differ from the plain profile but are not part of the comparison, so a
  // changed server list alone does not drop the cache.
  PhysicalNetworkProfile otherMode = Network("192.168.1.1");
  otherMode.IPMode = "dhcp";
  otherMode.DNSServers = {"1.1.1.1"};
  struct {
    const char* name;
    PhysicalNetworkProfile a, b;
    bool same;
  } cases[] = {
      {"IPv4 router", Network("192.168.1.1"), Network("192.168.1.1"), true},
      {"modes and servers ignored", Network("192.168.1.1"), otherMode, true},
      {"another router", Network("192.168.1.1"), Network("192.168.1.254"), false},
      {"another SSID", Network("192.168.1.1", "a"), Network("192.168.1.1", "b"), false},
      {"router 0.0.0.0 is not identifiable", Network("0.0.0.0"), Network("0.0.0.0"), false},
      {"IPv6 global address and link-local router", v6, v6, true},
      {"IPv6 without a global address", noGateway, noGateway, false},
  };
  // Passing the same unidentifiable profile on both sides shows that equal fields alone don't make
  // a match.
  for (const auto& c : cases) EXPECT_EQ(sameDNSCacheNetwork(c.a, c.b), c.same) << c.name;
}

TEST(SessionDnsCacheTest, RememberedReadingServesThirtySeconds) {
  SessionDnsState state;
  Clock::time_point now = Clock::now();
  // The clock captures `now` by reference, so each later change to the variable moves the time the
  // state sees.
  state.SetClockForTest([&] { return now; });
  const PhysicalNetworkProfile home = Network("192.168.1.1");
  const Error failed = Error::New("read failed");
  // The live reading starts the 30 seconds; serving it from the cache later does not restart them.
  auto r = state.cacheOrFallbackSystemDNSForProfile({"192.168.1.1"}, {}, {}, home);
  EXPECT_EQ(r.source, "live");

  now += std::chrono::seconds(20);
  r = state.cacheOrFallbackSystemDNSForProfile({}, failed, {}, home);
  EXPECT_EQ(r.servers, Strings{"192.168.1.1"});
  EXPECT_EQ(r.source, "cached");
  // A cached answer hides the failure of the live reading, so callers see a success with source
  // "cached".
  EXPECT_TRUE(r.err.ok());
  r = state.cacheOrFallbackSystemDNSForProfile({}, {}, {}, home);  // an empty reading too
  EXPECT_EQ(r.source, "cached");

  // 20 s plus 11 s passes the limit, so the caller now gets its own error back.
  now += std::chrono::seconds(11);  // 31 s after the live reading
  r = state.cacheOrFallbackSystemDNSForProfile({}, failed, {}, home);
  EXPECT_EQ(r.err, failed);
  EXPECT_EQ(r.source, "");

  // Another network forgets the reading; a clock that went back does too.
  state.cacheOrFallbackSystemDNSForProfile({"192.168.1.1"}, {}, {}, home);
  EXPECT_EQ(state.cacheOrFallbackSystemDNSForProfile({}, failed, {}, Network("10.0.0.1")).source, "");
  EXPECT_EQ(state.cacheOrFallbackSystemDNSForProfile({}, failed, {}, home).source, "");
  state.cacheOrFallbackSystemDNSForProfile({"192.168.1.1"}, {}, {}, home);
  // The clock now stands one second before the stored time; without the rule for that case the
  // negative age would count as fresh.
  now -= std::chrono::seconds(1);
  EXPECT_EQ(state.cacheOrFallbackSystemDNSForProfile({}, failed, {}, home).source, "");
  // A failed detection never uses it.
  state.cacheOrFallbackSystemDNSForProfile({"192.168.1.1"}, {}, {}, home);
  // The profile passed is the matching one, so the profile error alone is what rejects the cache.
  EXPECT_EQ(state.cacheOrFallbackSystemDNSForProfile({}, failed, Error::New("no uplink"), home).source, "");
}

TEST(SessionDnsUpstreamTest, DerivedUpstreamsAreTakenBack) {
  // Index 1 is loopback, index 2 a duplicate and index 4 no address, which leaves indexes 0 and 3
  // with weights 20 and 17.
  const auto derived = derivedDNSUpstreamsFrom({"192.168.1.1", "127.0.0.1", "192.168.1.1", "fe80::1", "bogus"});
  ASSERT_EQ(derived.size(), 2u);
  EXPECT_EQ(derived[0].Addr, "192.168.1.1:53");
  EXPECT_EQ(derived[0].Weight, 20);
  EXPECT_EQ(derived[0].Proto, "udp");
  EXPECT_EQ(derived[1].Addr, "[fe80::1]:53");
  EXPECT_EQ(derived[1].Weight, 17);

  Config config = DefaultConfig();
  const auto configured = config.DnsProxyConfig.LocalUpstreams;
  SessionDnsState state;
  state.setDerivedDNSUpstreams(config.DnsProxyConfig, derived);
  state.setDerivedDNSUpstreams(config.DnsProxyConfig, derivedDNSUpstreamsFrom({"10.0.0.53"}));  // twice
  EXPECT_EQ(config.DnsProxyConfig.CnUpstreams.front().Addr, "10.0.0.53:53");
  state.clearSessionDNSSettings(config);
  EXPECT_EQ(config.DnsProxyConfig.LocalUpstreams.size(), configured.size());
  EXPECT_EQ(config.DnsProxyConfig.LocalUpstreams.front().Addr, configured.front().Addr);

  // A list the user replaced meanwhile stays.
  state.setDerivedDNSUpstreams(config.DnsProxyConfig, derived);
  // The local list no longer equals the derived one, so clearing must leave it alone.
  config.DnsProxyConfig.LocalUpstreams = {Upstream("9.9.9.9:53")};
  state.clearDerivedDNSUpstreams(config.DnsProxyConfig);
  EXPECT_EQ(config.DnsProxyConfig.LocalUpstreams.front().Addr, "9.9.9.9:53");
}

// The cache's profile: the replacement source wins; else the manager's; else none.
TEST(SessionDnsCacheTest, CacheProfileSource) {
  const PhysicalNetworkProfile home = Network("192.168.1.1");
  const PhysicalNetworkProfile office = Network("10.0.0.1");
  const SessionDnsState::ProfileSource managed = [&] { return Result<PhysicalNetworkProfile>(home); };
  SessionDnsState state;
  auto got = state.systemDNSCacheProfile(managed);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Router, "192.168.1.1");
  // nullptr becomes an empty std::function, the case where the uplink has no profile to offer.
  got = state.systemDNSCacheProfile(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "physical network identity unavailable");

  state.SetCacheProfileProvider([&] { return Result<PhysicalNetworkProfile>(office); });
  // The replacement must win both over a working source and when there is none.
  for (const auto& source : {managed, SessionDnsState::ProfileSource()}) {
    got = state.systemDNSCacheProfile(source);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Router, "10.0.0.1");
  }
}

}  // namespace
}  // namespace velora
