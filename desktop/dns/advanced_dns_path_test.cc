// The strict full tunnel's DNS physical path: preparation of the local group and the
// pinned rules addresses, and the route batches around the early rules download.
#include "desktop/dns/advanced_dns_path.h"

#include <gtest/gtest.h>

#include "desktop/dns/dns_policy_prefetch.h"

namespace velora {
namespace {

// An IPv4-only adapter: no IPv6 source is set, which is why the cases below expect IPv6 answers to
// be skipped. The first resolver is also the router. PathIntent repeats the index, GUID and
// router, so its routes count as physical for this profile.
PhysicalNetworkProfile PathUplink() {
  PhysicalNetworkProfile p;
  p.InterfaceName = "velora-test-uplink";
  p.InterfaceIndex = 7;
  p.InterfaceGUID = "6b29fc40-ca47-1067-b31d-00dd010662da";
  p.IPAddress = "192.168.1.20";
  p.Router = "192.168.1.1";
  p.DNSServers = {"192.168.1.1", "192.168.1.2"};
  return p;
}

class AdvancedDnsPathTest : public ::testing::Test {
 protected:
  // Both local lists are cleared so that preparation has to take its resolvers from the profile.
  // The hooks answer the lookup, the socket control and the download with canned values.
  AdvancedDnsPathTest() {
    config_->DnsProxyConfig.Enabled = true;
    config_->DnsProxyConfig.LocalUpstreams.clear();
    config_->DnsProxyConfig.CnUpstreams.clear();
    // The lambda reads answer_ when it is called, so a test may set the answer after the fixture
    // has been built. Recording the host lets tests check that a lookup was made or left out.
    hooks_.resolvePolicyHost = [this](const Ctx&, const std::string& host, const PhysicalNetworkProfile&,
                                      const DnsProxyConfig&) -> Result<std::vector<std::string>> {
      lookups_.push_back(host);
      return answer_;
    };
    hooks_.socketControl = [](const PhysicalNetworkProfile&) -> Result<physicalSocketControl> {
      return physicalSocketControl([](std::string_view, std::string_view, uintptr_t) { return Error(); });
    };
    hooks_.load = [](const Ctx&, const DnsProxyConfig&) -> Result<std::vector<dnspolicy::DnsPolicy>> {
      return std::vector<dnspolicy::DnsPolicy>{{"example.org", "", "", "", "global"}};
    };
  }
  DnsProxyConfig& section() { return config_->DnsProxyConfig; }
  // The path object lives for this call only. What it changes stays visible through section(),
  // because the path works on the fixture's Config by reference.
  Result<std::vector<std::string>> Prepare(const PhysicalNetworkProfile& profile = PathUplink()) {
    AdvancedDnsPath path(*config_, manager_, dns_, hooks_);
    return path.prepareAdvancedDNSPhysicalPath(Context::Background(), profile);
  }

  // Has to stay above manager_: members are initialised in declaration order, and manager_ is
  // built from this pointer.
  std::shared_ptr<Config> config_ = std::make_shared<Config>(DefaultConfig());
  NetworkManager manager_{config_};
  SessionDnsState dns_;
  AdvancedDnsPathHooks hooks_;
  std::vector<std::string> lookups_;
  Result<std::vector<std::string>> answer_ = std::vector<std::string>{"203.0.113.7"};
};

TEST_F(AdvancedDnsPathTest, ProfileResolversBecomeTheBoundLocalGroup) {
  Result<std::vector<std::string>> targets = Prepare();
  ASSERT_TRUE(targets.ok()) << targets.error().message();
  EXPECT_EQ(*targets, (std::vector<std::string>{"192.168.1.1", "192.168.1.2"}));
  const std::vector<UpstreamConfig>& local = EffectiveLocalUpstreams(section());
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0], (UpstreamConfig{"", "", "192.168.1.1:53", "udp", 5, "192.168.1.20"}));
  EXPECT_EQ(local[1], (UpstreamConfig{"", "", "192.168.1.2:53", "udp", 5, "192.168.1.20"}));
  EXPECT_TRUE(section().strictFullTunnel);
  EXPECT_EQ(section().policyFetchBindAddr, "192.168.1.20");
  // This test sets no rules URL, so there is no host to look up.
  EXPECT_TRUE(lookups_.empty());
}

// Each case breaks one precondition of an otherwise accepted set-up and checks the exact message,
// so a case refused for another reason fails too.
TEST_F(AdvancedDnsPathTest, PreparationRefusals) {
  struct Case {
    std::string label;
    std::function<void(DnsProxyConfig&, PhysicalNetworkProfile&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no physical DNS", [](DnsProxyConfig&, PhysicalNetworkProfile& p) { p.DNSServers.clear(); },
       "physical DNS is unavailable; refusing a default public local resolver"},
      {"no source", [](DnsProxyConfig&, PhysicalNetworkProfile& p) { p.IPAddress = "0.0.0.0"; },
       "advanced DNS requires a physical IP source"},
      {"upstream bound elsewhere", [](DnsProxyConfig& s, PhysicalNetworkProfile&) {
         // The server is one of the profile's own resolvers; only the source differs, .99 against
         // the adapter's .20, so the refusal comes from the source comparison.
         s.LocalUpstreams = {{"", "", "192.168.1.1:53", "udp", 5, "192.168.1.99"}};
       }, "configured local DNS source differs from the physical adapter"},
      {"IPv4 upstream on an IPv6-only uplink", [](DnsProxyConfig&, PhysicalNetworkProfile& p) {
         // The resolvers stay IPv4 while the only source left is IPv6, so neither resolver has a
         // source of its own family.
         p.IPAddress.clear();
         p.Router.clear();
         p.IPv6Address = "2001:db8::20";
       }, "physical IPv4 DNS has no usable source on the selected adapter"},
      {"rules URL with user information", [](DnsProxyConfig& s, PhysicalNetworkProfile&) {
         s.PoliciesURL = "https://user:pw@rules.example.com/r.txt";
       }, "invalid advanced DNS policies URL"},
      {"rules URL of another scheme", [](DnsProxyConfig& s, PhysicalNetworkProfile&) {
         s.PoliciesURL = "ftp://rules.example.com/r.txt";
       }, "invalid advanced DNS policies URL"},
  };
  for (const Case& c : cases) {
    // Preparation writes into the section, so every case gets a fresh Config. The manager is
    // rebuilt with it, because the fixture's manager_ still refers to the previous one.
    config_ = std::make_shared<Config>(DefaultConfig());
    section().Enabled = true;
    section().LocalUpstreams.clear();
    section().CnUpstreams.clear();
    PhysicalNetworkProfile profile = PathUplink();
    c.change(section(), profile);
    NetworkManager manager(config_);
    AdvancedDnsPath path(*config_, manager, dns_, hooks_);
    Result<std::vector<std::string>> targets = path.prepareAdvancedDNSPhysicalPath(Context::Background(), profile);
    ASSERT_FALSE(targets.ok()) << c.label;
    EXPECT_EQ(targets.error().message(), c.want) << c.label;
  }
  // A configured upstream bound to exactly the physical source passes.
  config_ = std::make_shared<Config>(DefaultConfig());
  section().Enabled = true;
  // The counterpart of the "bound elsewhere" case: same server, but with source .20, equal to the
  // profile's address.
  section().LocalUpstreams = {{"", "", "192.168.1.1:53", "udp", 5, "192.168.1.20"}};
  NetworkManager manager(config_);
  AdvancedDnsPath path(*config_, manager, dns_, hooks_);
  EXPECT_TRUE(path.prepareAdvancedDNSPhysicalPath(Context::Background(), PathUplink()).ok());
}

TEST_F(AdvancedDnsPathTest, RulesHostAddressesArePinned) {
  struct Case {
    std::string label;
    std::string url;
    std::vector<std::string> answer;
    std::string want;                 // error, or ""
    std::vector<std::string> pinned;  // on success
  };
  const std::vector<Case> cases = {
      {"IPv6 skipped without an IPv6 source", "https://Rules.Example.com/r.txt", {"203.0.113.7", "2001:db8::7"}, "",
       {"203.0.113.7"}},
      {"mapped address counts as IPv4, repeats skipped", "https://rules.example.com/r.txt",
       {"::ffff:203.0.113.7", "203.0.113.7", "203.0.113.8"}, "", {"203.0.113.7", "203.0.113.8"}},
      {"0.0.0.0 among good ones", "https://rules.example.com/r.txt", {"203.0.113.7", "0.0.0.0"},
       "DNS policies resolved to an unusable address", {}},
      {"nothing usable", "https://rules.example.com/r.txt", {"2001:db8::7"},
       "DNS policies resolved to no usable IP addresses", {}},
      {"IP literal asks nobody", "https://198.51.100.9:8443/r.txt", {}, "", {"198.51.100.9"}},
  };
  for (const Case& c : cases) {
    config_ = std::make_shared<Config>(DefaultConfig());
    section().Enabled = true;
    section().LocalUpstreams.clear();
    section().CnUpstreams.clear();
    // Set after the reset and before the path runs; the pins checked below therefore come from
    // this case's URL and answer alone.
    section().PoliciesURL = c.url;
    answer_ = c.answer;
    lookups_.clear();
    NetworkManager manager(config_);
    AdvancedDnsPath path(*config_, manager, dns_, hooks_);
    Result<std::vector<std::string>> targets = path.prepareAdvancedDNSPhysicalPath(Context::Background(), PathUplink());
    // Success is compared as an empty string, so one check catches both an unexpected error and a
    // missing one.
    EXPECT_EQ(targets.ok() ? "" : targets.error().message(), c.want) << c.label;
    if (!targets.ok()) continue;
    EXPECT_EQ(section().policyFetchIPs, c.pinned) << c.label;
    std::vector<std::string> want = {"192.168.1.1", "192.168.1.2"};
    // Order matters in this comparison: the local resolvers come first, then the pinned rules
    // addresses.
    want.insert(want.end(), c.pinned.begin(), c.pinned.end());
    EXPECT_EQ(*targets, want) << c.label;
    // The empty answer marks the IP-literal case, where no lookup may happen; the other cases must
    // ask exactly once.
    EXPECT_EQ(lookups_.size(), c.answer.empty() ? 0u : 1u) << c.label;
  }
  EXPECT_EQ(section().policyFetchHost, "198.51.100.9");
}

// Builds a route that passes the physical proof for PathUplink(): interface 7, the same GUID and
// the gateway 192.168.1.1. Tests that need a competing route change these fields afterwards.
windowsRouteIntent PathIntent(const std::string& kind, const std::string& destination, const std::string& mask) {
  windowsRouteIntent intent;
  intent.Kind = kind;
  intent.Route.Spec = windowsRouteSpec{destination, mask, "192.168.1.1", 7, 1};
  intent.Route.InterfaceGUID = "6b29fc40-ca47-1067-b31d-00dd010662da";
  intent.Route.Protocol = "NetMgmt";
  // The proof ignores rows of another store, so a different value here would make the route
  // invisible to it.
  intent.Route.PolicyStore = "ActiveStore";
  return intent;
}

TEST_F(AdvancedDnsPathTest, DnsRoutesFirstThenThePrefetchThenTheRest) {
  section().PoliciesURL = "https://rules.example.com/r.txt";
  AdvancedDnsPath path(*config_, manager_, dns_, hooks_);
  Result<std::vector<std::string>> targets = path.prepareAdvancedDNSPhysicalPath(Context::Background(), PathUplink());
  ASSERT_TRUE(targets.ok()) << targets.error().message();
  const std::vector<windowsRouteIntent> intents = {
      PathIntent("exclude", "10.0.0.0", "255.0.0.0"),
      PathIntent("server", "198.51.100.10", "255.255.255.255"),
      PathIntent("exclude", "192.168.1.0", "255.255.255.0"),
      PathIntent("exclude", "203.0.113.7", "255.255.255.255"),
  };
  std::vector<std::vector<windowsRouteIntent>> batches;
  std::vector<windowsOwnedRoute> table;
  // Applied routes are also added to the table that list returns, so the proof can succeed only on
  // what the first batch really put in.
  auto apply = [&](const Ctx&, const std::vector<windowsRouteIntent>& batch) {
    batches.push_back(batch);
    for (const windowsRouteIntent& i : batch) table.push_back(i.Route);
    return Error();
  };
  auto list = [&]() -> Result<std::vector<windowsOwnedRoute>> { return table; };
  Error err = path.prepareAdvancedDNSPolicyRoutes(Context::Background(), intents, *targets, PathUplink(), apply, list);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(batches.size(), 2u);
  // The first batch keeps plan order, although the intent ahead of it in the plan is held back.
  EXPECT_EQ(batches[0], (std::vector<windowsRouteIntent>{intents[1], intents[2], intents[3]}));
  EXPECT_EQ(batches[1], (std::vector<windowsRouteIntent>{intents[0]}));
  ASSERT_NE(section().policyPrefetch, nullptr);

  // The proxy's start claims the download once; a second start finds it consumed.
  DnsProxyConfig proxySection = section();
  // The copied section points to the same prefetch object, so the claim made here also counts for
  // every other holder of the pointer.
  auto rules = proxySection.policyPrefetch->claim(Context::Background(), proxySection);
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  EXPECT_EQ(rules->size(), 1u);
  EXPECT_EQ(proxySection.policyPrefetch->claim(Context::Background(), proxySection).error().message(),
            "required DNS policy prefetch has already been consumed");
  // Cancelling after a claim is allowed: the worker has already been joined, so what remains is to
  // clear the link in the section.
  path.cancelAdvancedDNSPolicyPrefetch();
  EXPECT_EQ(section().policyPrefetch, nullptr);
}

TEST_F(AdvancedDnsPathTest, AProofFailureAppliesNothingMoreAndStartsNoDownload) {
  section().PoliciesURL = "https://rules.example.com/r.txt";
  AdvancedDnsPath path(*config_, manager_, dns_, hooks_);
  Result<std::vector<std::string>> targets = path.prepareAdvancedDNSPhysicalPath(Context::Background(), PathUplink());
  ASSERT_TRUE(targets.ok()) << targets.error().message();
  const std::vector<windowsRouteIntent> intents = {PathIntent("exclude", "192.168.1.0", "255.255.255.0"),
                                                    PathIntent("exclude", "203.0.113.7", "255.255.255.255"),
                                                    PathIntent("exclude", "10.0.0.0", "255.0.0.0")};
  int applies = 0;
  auto apply = [&](const Ctx&, const std::vector<windowsRouteIntent>&) {
    ++applies;
    return Error();
  };
  // The table shows a host route to the rules address through another adapter.
  windowsOwnedRoute tunnel = PathIntent("exclude", "203.0.113.7", "255.255.255.255").Route;
  // Interface 30 instead of 7 is what makes this route nonphysical.
  tunnel.Spec.InterfaceIndex = 30;
  // An on-link gateway is accepted by the proof, so the failure below rests on the interface and
  // not on the gateway.
  tunnel.Spec.Gateway = "0.0.0.0";
  auto list = [&]() -> Result<std::vector<windowsOwnedRoute>> {
    return std::vector<windowsOwnedRoute>{intents[0].Route, intents[1].Route, tunnel};
  };
  Error err = path.prepareAdvancedDNSPolicyRoutes(Context::Background(), intents, *targets, PathUplink(), apply, list);
  EXPECT_EQ(err.message(),
            "prepare required DNS physical endpoint routes: DNS policy endpoint has a competing nonphysical route");
  // The one call is the first batch; the failed proof comes before the download and the second
  // batch.
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(section().policyPrefetch, nullptr);

  // Disabled: one apply of everything, no download.
  section().Enabled = false;
  applies = 0;
  // The list still holds the competing route, so success here shows that no proof is demanded when
  // the section is disabled.
  EXPECT_FALSE(path.prepareAdvancedDNSPolicyRoutes(Context::Background(), intents, *targets, PathUplink(), apply, list));
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(section().policyPrefetch, nullptr);
}

}  // namespace
}  // namespace velora
