// The strict full tunnel's DNS path: binding checks, the early rules download claimed
// once, the two route batches and the physical route proof.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "desktop/dns/dns_physical_route_proof.h"
#include "desktop/dns/dns_policy_prefetch.h"
#include "desktop/dns/strict_dns_path.h"

namespace velora {
namespace {

// `bind` is empty by default, which the binding check accepts for a remote upstream but not for a
// local one.
UpstreamConfig StrictUpstream(const std::string& addr, const std::string& bind = "") {
  UpstreamConfig u;
  u.Addr = addr;
  u.Proto = "udp";
  u.Weight = 5;
  u.BindAddr = bind;
  return u;
}

// A section that passes the binding check as it stands: the local upstream is bound to
// policyFetchBindAddr, and the remote one is unbound and on another address. Failing cases start
// from here and change a setting, so that the error can be traced to it.
DnsProxyConfig StrictSection() {
  DnsProxyConfig s = DefaultDnsProxyConfig();
  s.Enabled = true;
  s.strictFullTunnel = true;
  s.policyFetchBindAddr = "192.168.1.20";
  s.LocalUpstreams = {StrictUpstream("192.168.1.1:53", "192.168.1.20")};
  s.RemoteUpstreams = {StrictUpstream("8.8.8.8:53")};
  s.PoliciesURL = "https://rules.example.com/policies.txt";
  s.policyFetchHost = "rules.example.com";
  s.policyFetchIPs = {"203.0.113.7"};
  return s;
}

TEST(StrictDnsBindings, LocalOnThePhysicalSourceRemoteOnTheTunnel) {
  // `change` gets the section and both tunnel sources by reference, so a case can alter the group
  // bindings or what the tunnel negotiated.
  struct Case {
    std::string label;
    std::function<void(DnsProxyConfig&, std::string&, std::string&)> change;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"prepared", [](DnsProxyConfig&, std::string&, std::string&) {}, ""},
      {"remote bound to the tunnel", [](DnsProxyConfig& s, std::string&, std::string&) {
         s.RemoteUpstreams[0].BindAddr = "10.0.0.5";
       }, ""},
      {"no tunnel source", [](DnsProxyConfig&, std::string& v4, std::string&) { v4 = ""; },
       "advanced remote DNS requires the negotiated VPN IPv4 source"},
      {"tunnel source 0.0.0.0", [](DnsProxyConfig&, std::string& v4, std::string&) { v4 = "0.0.0.0"; },
       "advanced remote DNS requires the negotiated VPN IPv4 source"},
      {"no remote group", [](DnsProxyConfig& s, std::string&, std::string&) {
         s.RemoteUpstreams.clear();
         s.GlobalUpstreams.clear();
       }, "advanced DNS requires both local and remote upstream groups"},
      {"local unbound", [](DnsProxyConfig& s, std::string&, std::string&) { s.LocalUpstreams[0].BindAddr = ""; },
       "advanced local DNS is not bound to the prepared physical source"},
      {"local on another source", [](DnsProxyConfig& s, std::string&, std::string&) {
         s.LocalUpstreams[0].BindAddr = "192.168.1.99";
       }, "advanced local DNS is not bound to the prepared physical source"},
      {"remote on another source", [](DnsProxyConfig& s, std::string&, std::string&) {
         // This is the physical source, so the query would leave outside the tunnel.
         s.RemoteUpstreams[0].BindAddr = "192.168.1.20";
       }, "advanced remote DNS source differs from the negotiated tunnel address"},
      {"remote IPv6 without tunnel IPv6", [](DnsProxyConfig& s, std::string&, std::string&) {
         // The upstream is unbound and so gets past the source comparison; the missing tunnel IPv6
         // source is what stops it.
         s.RemoteUpstreams = {StrictUpstream("[2001:4860:4860::8888]:53")};
       }, "advanced IPv6 DNS requires a negotiated IPv6 source"},
      {"remote IPv6 with tunnel IPv6", [](DnsProxyConfig& s, std::string&, std::string& v6) {
         s.RemoteUpstreams = {StrictUpstream("[2001:4860:4860::8888]:53")};
         v6 = "fd00::5";
       }, ""},
      {"same address in both groups", [](DnsProxyConfig& s, std::string&, std::string&) {
         s.RemoteUpstreams = {StrictUpstream("192.168.1.1:53")};
       }, "advanced local and remote DNS addresses overlap"},
  };
  for (const Case& c : cases) {
    DnsProxyConfig section = StrictSection();
    // Set afresh for each case, so one change cannot reach the next. v6 starts empty, meaning that
    // no IPv6 source was negotiated.
    std::string v4 = "10.0.0.5", v6;
    c.change(section, v4, v6);
    Error err = validateAdvancedBindings(section, v4, v6);
    EXPECT_EQ(err.message(), c.want) << c.label;
  }
}

std::vector<dnspolicy::DnsPolicy> PrefetchRules() { return {dnspolicy::DnsPolicy{"example.cn", "", "", "", "cn"}}; }

TEST(DnsPolicyPrefetch, ClaimedExactlyOnce) {
  DnsProxyConfig section = StrictSection();
  std::atomic<int> downloads{0};
  auto prefetch = dnsPolicyPrefetch::Start(Context::Background(), section, [&](const Ctx&, const DnsProxyConfig& copy) {
    ++downloads;
    // The link is set on the section only after Start, so the copy that the download sees carries
    // none.
    EXPECT_EQ(copy.policyPrefetch, nullptr);
    return Result<std::vector<dnspolicy::DnsPolicy>>(PrefetchRules());
  });
  section.policyPrefetch = prefetch;
  section.CacheSize = 9999;  // settings outside the session's identity do not matter
  // The loader given here fails the test when called: with a prefetch linked,
  // requiredRemotePolicies must go to claim alone.
  std::shared_ptr<StrictDnsPath> path = NewPreparedStrictDnsPath(
      [](const Ctx&, const DnsProxyConfig&) -> Result<std::vector<dnspolicy::DnsPolicy>> {
        ADD_FAILURE() << "a linked prefetch is never bypassed";
        return Error::New("bypassed");
      });
  auto first = path->requiredRemotePolicies(Context::Background(), section);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, PrefetchRules());
  // The second claim fails rather than handing out the rules again or starting a new download,
  // which the count of 1 confirms.
  auto second = path->requiredRemotePolicies(Context::Background(), section);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "required DNS policy prefetch has already been consumed");
  EXPECT_EQ(downloads.load(), 1);
}

TEST(DnsPolicyPrefetch, ClaimsThatFail) {
  struct Case {
    std::string label;
    // `change` runs after Start, so the section presented to claim can differ from the one the
    // download began with.
    std::function<void(DnsProxyConfig&)> change;
    bool cancelCaller;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other remote upstreams", [](DnsProxyConfig& s) { s.RemoteUpstreams = {StrictUpstream("1.1.1.1:53")}; }, false,
       "required DNS policy prefetch belongs to a different session configuration"},
      {"other pinned addresses", [](DnsProxyConfig& s) { s.policyFetchIPs = {"203.0.113.8"}; }, false,
       "required DNS policy prefetch belongs to a different session configuration"},
      {"caller's context ends while downloading", [](DnsProxyConfig&) {}, true, "context canceled"},
  };
  for (const Case& c : cases) {
    DnsProxyConfig section = StrictSection();
    std::atomic<bool> stopped{false};
    // A download that runs until its context ends.
    auto prefetch = dnsPolicyPrefetch::Start(Context::Background(), section,
                                             [&](const Ctx& ctx, const DnsProxyConfig&) -> Result<std::vector<dnspolicy::DnsPolicy>> {
                                               // The download starts from the background context,
                                               // which nobody cancels, and the caller's context is
                                               // separate. It can return only when the prefetch
                                               // ends it, so a claim that waited without doing so
                                               // would hang here.
                                               ctx->Wait();
                                               // Set just before the return, so finding it true
                                               // after claim shows that claim waited for the
                                               // download to end.
                                               stopped = true;
                                               return ctx->Err();
                                             });
    section.policyPrefetch = prefetch;
    c.change(section);
    Ctx caller = Context::WithCancel(Context::Background());
    // Cancelled before claim is called, so the claim meets a context that has already ended; in
    // the other two cases the caller stays live and the mismatch alone is the cause.
    if (c.cancelCaller) caller->Cancel();
    auto claimed = prefetch->claim(caller, section);
    ASSERT_FALSE(claimed.ok()) << c.label;
    EXPECT_EQ(claimed.error().message(), c.want) << c.label;
    // Every claim ends the download and waits for it.
    EXPECT_TRUE(stopped.load()) << c.label;
    EXPECT_TRUE(prefetch->done()) << c.label;
  }
}

// Gateway and adapter are the same for all plans of the test, which leaves kind, destination and
// mask to tell them apart.
windowsRouteIntent PlanIntent(const std::string& kind, const std::string& destination, const std::string& mask,
                          int index = 7) {
  windowsRouteIntent intent;
  intent.Kind = kind;
  intent.Route.Spec = windowsRouteSpec{destination, mask, "192.168.1.1", index, 1};
  intent.Route.InterfaceGUID = "6b29fc40-ca47-1067-b31d-00dd010662da";
  intent.Route.Protocol = "NetMgmt";
  intent.Route.PolicyStore = "ActiveStore";
  return intent;
}

TEST(DnsPhysicalRoutePlans, TwoBatches) {
  const std::vector<windowsRouteIntent> intents = {
      PlanIntent("exclude", "10.1.0.0", "255.255.0.0"),
      PlanIntent("server", "198.51.100.10", "255.255.255.255"),
      PlanIntent("exclude", "192.168.1.0", "255.255.255.0"),
      PlanIntent("exclude", "203.0.113.7", "255.255.255.255"),
      PlanIntent("exclude", "172.16.0.0", "255.240.0.0"),
  };
  auto plans = partitionAdvancedDNSPhysicalPlans(intents, {"192.168.1.1", "203.0.113.7"});
  ASSERT_TRUE(plans.ok()) << plans.error().message();
  ASSERT_EQ(plans->first.size(), 3u);
  EXPECT_EQ(plans->first[0], intents[1]);
  EXPECT_EQ(plans->first[1], intents[2]);
  EXPECT_EQ(plans->first[2], intents[3]);
  ASSERT_EQ(plans->second.size(), 2u);
  EXPECT_EQ(plans->second[0], intents[0]);
  EXPECT_EQ(plans->second[1], intents[4]);

  struct Case {
    std::vector<std::string> targets;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{{"9.9.9.9"}, "DNS physical route target is absent from the prepared plans"},
                                         {{"0.0.0.0"}, "invalid DNS physical route target"},
                                         {{"2001:db8::1"}, "invalid DNS physical route target"},
                                         {{"rules.example.com"}, "invalid DNS physical route target"}}) {
    auto failed = partitionAdvancedDNSPhysicalPlans(intents, c.targets);
    ASSERT_FALSE(failed.ok()) << c.targets[0];
    EXPECT_EQ(failed.error().message(), c.want) << c.targets[0];
  }
}

windowsOwnedRoute ProofRow(const std::string& destination, const std::string& mask, const std::string& gateway, int index,
                      const std::string& store = "ActiveStore") {
  windowsOwnedRoute row;
  row.Spec = windowsRouteSpec{destination, mask, gateway, index, 1};
  // Index 7 gets the adapter's GUID in braces and upper case, while the profile has it bare and in
  // lower case, so the proof must match the two forms. Other indexes get the GUID of another
  // adapter.
  row.InterfaceGUID = index == 7 ? "{6B29FC40-CA47-1067-B31D-00DD010662DA}" : "0f0e0d0c-0b0a-0908-0706-050403020100";
  row.Protocol = "NetMgmt";
  row.PolicyStore = store;
  return row;
}

TEST(DnsPhysicalRouteProof, LongestPrefixDecides) {
  PhysicalNetworkProfile profile;
  profile.InterfaceIndex = 7;
  profile.InterfaceGUID = "6b29fc40-ca47-1067-b31d-00dd010662da";
  profile.Router = "192.168.1.1";
  const windowsOwnedRoute physicalHost = ProofRow("203.0.113.7", "255.255.255.255", "192.168.1.1", 7);
  struct Case {
    std::string label;
    std::vector<windowsOwnedRoute> routes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"host route through the adapter", {physicalHost}, ""},
      {"tunnel /24 beside the physical host route", {ProofRow("203.0.113.0", "255.255.255.0", "0.0.0.0", 30), physicalHost},
       ""},
      {"on-link physical route", {ProofRow("203.0.113.0", "255.255.255.0", "0.0.0.0", 7)}, ""},
      {"tunnel host route beside the physical one",
       {physicalHost, ProofRow("203.0.113.7", "255.255.255.255", "0.0.0.0", 30)},
       "DNS policy endpoint has a competing nonphysical route"},
      {"physical adapter via another gateway", {ProofRow("203.0.113.7", "255.255.255.255", "192.168.1.254", 7)},
       "DNS policy endpoint has a competing nonphysical route"},
      {"only in another store", {ProofRow("203.0.113.7", "255.255.255.255", "192.168.1.1", 7, "PersistentStore")},
       "DNS policy endpoint has a competing nonphysical route"},
      {"no route at all", {}, "DNS policy endpoint has a competing nonphysical route"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifyAdvancedDNSPhysicalRoutes(c.routes, {"203.0.113.7"}, profile).message(), c.want) << c.label;
  }
  EXPECT_EQ(verifyAdvancedDNSPhysicalRoutes({physicalHost}, {"0.0.0.0"}, profile).message(),
            "invalid DNS physical route proof target");
  // With no targets there is nothing to prove, so an empty route table passes.
  EXPECT_EQ(verifyAdvancedDNSPhysicalRoutes({}, {}, profile).message(), "");
  PhysicalNetworkProfile anonymous = profile;
  anonymous.InterfaceGUID.clear();
  // The route would pass with the full profile; without a GUID it cannot be tied to the adapter.
  EXPECT_EQ(verifyAdvancedDNSPhysicalRoutes({physicalHost}, {"203.0.113.7"}, anonymous).message(),
            "DNS physical route proof lacks adapter identity");
}

}  // namespace
}  // namespace velora
