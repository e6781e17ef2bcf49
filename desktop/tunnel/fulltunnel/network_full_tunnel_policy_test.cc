// The full tunnel over a network manager with an in-memory route table, a fake adapter
// inventory and a resolver file in a private folder: nothing captures traffic before
// the first grant, the grant installs the split defaults and DNS, every later grant
// finds them unchanged or fails, and the withdrawal gives everything back.
#include "desktop/tunnel/fulltunnel/network_full_tunnel_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "desktop/network/adapterdns/resolver_file_dns.h"
#include "desktop/network/physical/network_manager_test_util.h"
#include "desktop/network/routes/fake_route_backend.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/tunnel/fulltunnel/full_tunnel_dns_check.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

constexpr char kUplink[] = "22222222-0000-0000-0000-000000000002";
constexpr char kTunnel[] = "99999999-0000-0000-0000-000000000009";

// The uplink eth1 (index 2, router 10.0.2.1) and the tunnel vtun0 (index 9).
windowsPhysicalInventory Machine() {
  // The first two numbers of an adapter row recur in its interface, address and route rows and tie
  // them together. The tunnel has to stay second, because a test replaces its GUID through
  // Adapters[1].
  windowsPhysicalInventory inv;
  inv.Adapters.push_back({2, 102, 6, "eth1", kUplink, true, false, true, {"192.0.2.53"}});
  inv.Adapters.push_back({9, 109, 53, "vtun0", kTunnel, true, false, false, {}});
  inv.Interfaces.push_back({2, 102, true, 0});
  inv.Interfaces.push_back({9, 109, true, 0});
  inv.Addresses.push_back({2, 102, "10.0.2.2", 24, true, false, false});
  inv.Addresses.push_back({9, 109, "172.16.0.2", 32, true, false, false});
  // The only route row belongs to eth1, which leaves the tunnel without a router.
  inv.Routes.push_back({2, 102, "10.0.2.1", 10});
  return inv;
}

// Builds the real manager, DNS path and policy over fakes that a test can alter after SetUp: the
// hooks read inventory_, elevated_ and tunIndex_ at each call, not once at the start.
class NetworkFullTunnelPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(resolver_) << kResolver;
    config_ = std::make_shared<Config>(DefaultConfig());
    config_->ServerHost = "203.0.113.10";
    config_->SetDefaultRoute = true;
    config_->RouteSync.Enabled = true;
    config_->ExcludeRoutes = {"198.51.100.0/24"};
    config_->DNS = {"10.99.0.1"};
    config_->ManageIPv6 = false;
    NetworkManagerHooks hooks;
    hooks.inventory = [this]() -> Result<windowsPhysicalInventory> { return inventory_; };
    hooks.lookup = nmtest::LookupIn(&inventory_);
    hooks.route_backend = &routes_;
    hooks.route_journal_path = Journal();
    hooks.adapter_dns = &dns_;
    hooks.dns_journal_path = DnsJournal();
    hooks.elevated = [this] { return elevated_; };
    manager_ = std::make_unique<NetworkManager>(config_, "vtun0", std::move(hooks));
    // Withdraw also runs the manager's IPv6 guard recovery, so the guard and its state file are
    // replaced to keep the test off the machine's own.
    manager_->ipv6Seams.windowsIPv6Backend = std::make_shared<nmtest::UnavailableIPv6Guard>();
    manager_->ipv6Seams.windowsIPv6StatePath = dir_ / "windows-ipv6-guard-v1.json";
    dnsPath_ = std::make_unique<AdvancedDnsPath>(*config_, *manager_, sessionDns_);
    NetworkFullTunnelSeams seams;
    seams.routes = &routes_;
    // The same file as the manager's hook, since Verify looks there for the capture routes the
    // manager recorded.
    seams.journalPath = Journal();
    seams.tunIndex = [this]() -> Result<int64_t> { return tunIndex_; };
    seams.sessionDns = &sessionDns_;
    // Makes Verify read the resolver file back as well. It takes the expected servers from the
    // configuration at call time and also needs the DNS journal.
    seams.verifyDns = [this](const advancedFullTunnelPolicy& policy) {
      return verifyAdvancedFullTunnelDNS(dns_, policy, config_->DNS, DnsJournal());
    };
    policy_ = std::make_unique<NetworkFullTunnelPolicy>(*manager_, *dnsPath_, seams);
  }
  std::string Journal() const { return dir_ / "windows-owned-routes-v1.json"; }
  std::string DnsJournal() const { return dir_ / "windows-owned-dns-v1.json"; }
  std::vector<std::string> Journaled() {
    auto state = windowsRouteJournal{Journal(), &routes_, {}}.load();
    EXPECT_TRUE(state.ok());
    std::vector<std::string> out;
    for (const auto& e : state->Entries) out.push_back(e.Kind + " " + windowsOwnedRouteKey(e.Route));
    return out;
  }
  // A removed file reads as empty text.
  std::string Resolver() const {
    std::ifstream in(resolver_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static constexpr const char* kResolver = "# uplink\nnameserver 192.0.2.53\n";
  testsupport::TempDir dir_{"full-tunnel-policy"};
  // dir_, resolver_ and dns_ are each initialized from the one before, so their order is fixed.
  const std::string resolver_ = dir_ / "resolv.conf";
  windowsPhysicalInventory inventory_ = Machine();
  FakeRouteBackend routes_;
  ResolverFileDns dns_{resolver_};
  SessionDnsState sessionDns_;
  // The index of vtun0 in Machine; setting it to 2 makes the tunnel collide with the uplink.
  int64_t tunIndex_ = 9;
  bool elevated_ = true;
  std::shared_ptr<Config> config_;
  std::unique_ptr<NetworkManager> manager_;
  std::unique_ptr<AdvancedDnsPath> dnsPath_;
  std::unique_ptr<NetworkFullTunnelPolicy> policy_;
};

TEST_F(NetworkFullTunnelPolicyTest, GrantInstallsSplitDefaultsAndWithdrawGivesEverythingBack) {
  ASSERT_FALSE(policy_->Prepare(Context::Background(), {"203.0.113.10"}));
  // Before any grant: only the physical bypass, nothing through the tunnel.
  EXPECT_EQ(Journaled(), (std::vector<std::string>{"server 203.0.113.10/32|2", "exclude 198.51.100.0/24|2",
                                                   "protection 10.0.2.0/24|2"}));
  EXPECT_EQ(Resolver(), kResolver);
  // The record exists by now but is not active; Verify gives the same answer when there is no
  // record.
  EXPECT_EQ(policy_->Verify(Context::Background()).message(), "advanced full tunnel is not active");

  ASSERT_FALSE(policy_->Activate(Context::Background()));
  // The capture routes follow the bypass entries and are the only ones on interface 9.
  EXPECT_EQ(Journaled(), (std::vector<std::string>{"server 203.0.113.10/32|2", "exclude 198.51.100.0/24|2",
                                                   "protection 10.0.2.0/24|2", "vpn 0.0.0.0/1|9", "vpn 128.0.0.0/1|9"}));
  EXPECT_NE(Resolver().find("nameserver 10.99.0.1"), std::string::npos) << Resolver();
  EXPECT_FALSE(policy_->Verify(Context::Background()));

  ASSERT_FALSE(policy_->Withdraw(Context::Background()));
  // The bypass outlives the withdrawal, because the policy recovers just the "vpn" kind.
  EXPECT_EQ(Journaled(), (std::vector<std::string>{"server 203.0.113.10/32|2", "exclude 198.51.100.0/24|2",
                                                   "protection 10.0.2.0/24|2"}));
  EXPECT_EQ(Resolver(), kResolver);
  // Withdraw keeps the record and clears its flag, so the optional still holds a value to
  // dereference.
  EXPECT_FALSE(policy_->policy()->Active);
}

TEST_F(NetworkFullTunnelPolicyTest, ARouteDeletedByHandFailsTheNextGrant) {
  // An empty list of protected addresses is accepted.
  ASSERT_FALSE(policy_->Prepare(Context::Background(), {}));
  ASSERT_FALSE(policy_->Activate(Context::Background()));
  // Erasing from the table behind the journal's back leaves an entry that claims a route the
  // system no longer has, which is the difference Verify must notice.
  auto& table = routes_.table;
  table.erase(std::remove_if(table.begin(), table.end(),
                             [](const windowsOwnedRoute& r) { return windowsOwnedRouteKey(r) == "128.0.0.0/1|9"; }),
              table.end());
  const std::string err = policy_->Verify(Context::Background()).message();
  // The message names the lost route by its key, so the log shows which half went missing.
  EXPECT_NE(err.find("advanced managed route disappeared or changed: 128.0.0.0/1|9"), std::string::npos) << err;
}

TEST_F(NetworkFullTunnelPolicyTest, PreparationRefusals) {
  // Without a record there is no adapter to check, so this refusal comes before any route work.
  EXPECT_EQ(policy_->Activate(Context::Background()).message(), "advanced full tunnel has not been prepared");
  tunIndex_ = 2;
  EXPECT_EQ(policy_->Prepare(Context::Background(), {}).message(),
            "advanced full tunnel cannot use the physical adapter");
  tunIndex_ = 9;
  // The address is rejected while the bypass is planned, before an intent reaches the journal; the
  // empty journal below depends on that.
  EXPECT_EQ(policy_->Prepare(Context::Background(), {"not-an-address"}).message(),
            "advanced full tunnel requires valid protected transport addresses");
  // The configuration is checked before the adapters are looked at, so the valid tunnel index
  // plays no part here.
  config_->RouteSync.Enabled = false;
  EXPECT_EQ(policy_->Prepare(Context::Background(), {}).message(), "invalid advanced full tunnel configuration");
  EXPECT_TRUE(Journaled().empty());
  // The tunnel adapter replaced between preparation and the first grant.
  config_->RouteSync.Enabled = true;
  // The failed attempts above leave nothing that blocks a later valid preparation.
  ASSERT_FALSE(policy_->Prepare(Context::Background(), {}));
  // The index stays 9 and only the GUID differs, so a check by index alone would miss the
  // replacement.
  inventory_.Adapters[1].GUID = "88888888-0000-0000-0000-000000000008";
  EXPECT_EQ(policy_->Activate(Context::Background()).message(), "advanced full tunnel TUN identity changed");
}

TEST_F(NetworkFullTunnelPolicyTest, AProcessThatMayNotChangeRoutesIsRefusedBeforeAnyRoute) {
  elevated_ = false;
  const std::string err = policy_->Prepare(Context::Background(), {"203.0.113.10"}).message();
#ifdef _WIN32
  EXPECT_EQ(err, "Windows full tunnel requires an elevated Administrator process");
#else
  EXPECT_EQ(err, "full tunnel requires a process allowed to change routes (CAP_NET_ADMIN)");
#endif
  EXPECT_TRUE(Journaled().empty());
  // The elevation check precedes the bypass plan, so the refusal adds no session exclusions
  // either.
  EXPECT_EQ(config_->ExcludeRoutes, std::vector<std::string>{"198.51.100.0/24"});
}

TEST_F(NetworkFullTunnelPolicyTest, TheExclusionsThePlanAddsLeaveWithTheSessionDnsState) {
  // The proxy's local resolver must stay on the physical path.
  config_->DnsProxyConfig.Enabled = true;
  // The port belongs to the upstream, not to the route: the plan has to derive an exclusion from
  // the address 192.0.2.77.
  config_->DnsProxyConfig.LocalUpstreams = {{"", "", "192.0.2.77:53", "udp", 5, ""}};
  Error prepared = policy_->Prepare(Context::Background(), {"203.0.113.10"});
  ASSERT_FALSE(prepared) << prepared.message();
  const std::vector<std::string> added = sessionDns_.sessionRouteExclusions();
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(added.empty());
  for (const std::string& entry : added) {
    EXPECT_NE(std::find(config_->ExcludeRoutes.begin(), config_->ExcludeRoutes.end(), entry), config_->ExcludeRoutes.end())
        << entry;
  }
  sessionDns_.clearSessionDNSSettings(*config_);
  // Clearing removes what the session added and keeps the user's own exclusion.
  EXPECT_EQ(config_->ExcludeRoutes, std::vector<std::string>{"198.51.100.0/24"});
}

TEST_F(NetworkFullTunnelPolicyTest, TheTunnelDnsIsReadBackAtEveryGrant) {
  ASSERT_FALSE(policy_->Prepare(Context::Background(), {}));
  ASSERT_FALSE(policy_->Activate(Context::Background()));
  ASSERT_FALSE(policy_->Verify(Context::Background()));
  // The text the grant installed, used to repair the file after each case.
  const std::string active = Resolver();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Each case must fail with the same text. The second keeps the right server and adds one, so
  // containing the expected server is not enough; the last leaves the resolver file correct, so
  // the missing journal alone causes the refusal.
  const std::vector<Case> cases = {
      {"servers rewritten by hand", [&] { std::ofstream(resolver_) << "nameserver 192.0.2.99\n"; }},
      {"another server added", [&] { std::ofstream(resolver_) << active << "nameserver 192.0.2.99\n"; }},
      {"resolver file removed", [&] { std::filesystem::remove(resolver_); }},
      {"install journal gone", [&] { std::filesystem::rename(DnsJournal(), DnsJournal() + ".aside"); }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(policy_->Verify(Context::Background()).message(), kFullTunnelDnsChangedText) << c.name;
    // Opening for output truncates or recreates the file, which covers both the rewritten and the
    // removed case.
    std::ofstream(resolver_) << active;
    if (std::filesystem::exists(DnsJournal() + ".aside")) std::filesystem::rename(DnsJournal() + ".aside", DnsJournal());
    // Passing again shows that the failure came from this case's change and that the next case
    // starts from a valid state.
    EXPECT_FALSE(policy_->Verify(Context::Background())) << c.name << ": put back";
  }
}

}  // namespace
}  // namespace velora
