// The network manager's routes, checks, repair and restore over an in-memory route
// table, a fake adapter inventory and a resolver file in a private folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/network/adapterdns/dns_journal.h"
#include "desktop/network/adapterdns/resolver_file_dns.h"
#include "desktop/foundation/translator.h"
#include "desktop/network/ipv6routes/fake_ipv6_route_system.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/network_manager_test_util.h"
#include "desktop/network/physical/physical_inventory.h"
#include "desktop/foundation/os/state_store.h"
#include "desktop/network/routes/fake_route_backend.h"
#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_test_util.h"

namespace velora {
namespace {

using testing_routes::TempDir;

constexpr char kUplinkGuid[] = "22222222-0000-0000-0000-000000000002";
constexpr char kLanGuid[] = "33333333-0000-0000-0000-000000000003";
constexpr char kTunGuid[] = "99999999-0000-0000-0000-000000000009";

// An uplink eth1 (index 2, gateway 10.0.2.1), a LAN adapter lan3 (index 3, no gateway)
// and the session's adapter vtun0 (index 9).
windowsPhysicalInventory LabInventory() {
  // Each record names its adapter by index and LUID together, for example 2 and 102 for eth1. A
  // new adapter therefore needs the same pair in its Adapters, Interfaces and Addresses rows.
  windowsPhysicalInventory inv;
  inv.Adapters.push_back({2, 102, 6, "eth1", kUplinkGuid, true, false, true, {"192.0.2.53"}});
  inv.Adapters.push_back({3, 103, 6, "lan3", kLanGuid, true, false, true, {}});
  inv.Adapters.push_back({9, 109, 53, "vtun0", kTunGuid, true, false, false, {}});
  inv.Interfaces.push_back({2, 102, true, 0});
  inv.Interfaces.push_back({3, 103, true, 0});
  inv.Interfaces.push_back({9, 109, true, 0});
  inv.Addresses.push_back({2, 102, "10.0.2.2", 24, true, false, false});
  inv.Addresses.push_back({3, 103, "192.168.50.10", 24, true, false, false});
  inv.Addresses.push_back({9, 109, "172.16.0.2", 32, true, false, false});
  inv.Routes.push_back({2, 102, "10.0.2.1", 10});
  return inv;
}

// Collects what the manager reports through its log and cleanup timing callbacks. Tests clear
// `lines` between steps so that a match proves the latest call wrote it; `stages` keeps growing
// for the whole test.
struct Seen {
  std::vector<std::string> lines;
  std::vector<std::string> stages;
};

// Fixture that wires one manager to fakes the test keeps hold of. The hooks read `inventory_` and
// `elevated_` at each call and the configuration is shared, so a test can change them after Build
// and the manager's next call sees the change.
class NetworkManagerRoutesTest : public ::testing::Test {

 public:
  // SetupVariants also calls this between cases. It renews the resolver file, inventory,
  // configuration and manager, but leaves the route table, the journal files and `seen_` as they
  // are.
  void SetUp() override {
    {
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // manager is built. Opening it truncates the file, which undoes changes from an earlier
      // case.
      std::ofstream(resolver_) << kResolver;
    }
    inventory_ = LabInventory();
    elevated_ = true;
    config_ = std::make_shared<Config>(DefaultConfig());
    config_->ServerHost = "203.0.113.10";
    config_->RemoteIP = "172.16.0.1";
    config_->ExcludeRoutes = {"198.51.100.0/25", "198.51.100.128/25", "2001:db8::/32"};
    config_->LocalNetworks = {"10.77.0.0/16"};
    config_->DNS = {"10.99.0.1"};
    // Must stay off by default here: the guard backend set in Build reports itself unusable, and
    // setup fails when the guard is asked for.
    config_->ManageIPv6 = false;
    Build();
  }

  void Build() {
    NetworkManagerHooks hooks;
    hooks.inventory = [this]() -> Result<windowsPhysicalInventory> { return inventory_; };
    hooks.lookup = nmtest::LookupIn(&inventory_);
    hooks.route_backend = &routes_;
    // Journaled() opens the same file name to look at the result, so the two must stay equal.
    hooks.route_journal_path = dir_.File("windows-owned-routes-v1.json");
    hooks.adapter_dns = &dns_;
    hooks.dns_journal_path = dir_.File("windows-owned-dns-v1.json");
    hooks.elevated = [this] { return elevated_; };
    hooks.lookup_host = [](const std::string& host, Clock::duration) -> Result<std::vector<std::string>> {
      if (host == "vpn.example.test") return std::vector<std::string>{"2001:db8::5", "::ffff:203.0.113.77"};
      return Error::New("no such host");
    };
    // The hooks are moved away here, so they have to be complete before this line.
    manager_ = std::make_unique<NetworkManager>(config_, "vtun0", std::move(hooks));
    auto translator = std::make_shared<Translator>(NewTranslator("en"));
    // The callback holds the translator by shared pointer, which keeps it alive as long as the
    // log. The English texts are what Logged() is compared with.
    manager_->setLog(std::make_shared<TunnelLog>(
        [this](TunnelLogLevel, std::string_view, const std::string& line) { seen_.lines.push_back(line); },
        TunnelLogLevel::kTrace, [translator](std::string_view key) { return translator->Translate(key); }));
    manager_->setCleanupTiming([this](std::string_view stage, Clock::time_point) { seen_.stages.emplace_back(stage); });
    // The IPv6 guard never reaches this machine's firewall or state folder here.
    manager_->ipv6Seams.windowsIPv6Backend = std::make_shared<nmtest::UnavailableIPv6Guard>();
    manager_->ipv6Seams.windowsIPv6StatePath = dir_.File("windows-ipv6-guard-v1.json");
  }

  std::vector<std::string> Journaled() {
    windowsRouteJournal journal{dir_.File("windows-owned-routes-v1.json"), &routes_, {}};
    auto state = journal.load();
    EXPECT_TRUE(state.ok());
    std::vector<std::string> out;
    for (const auto& e : state->Entries) {
      out.push_back(e.Kind + " " + windowsOwnedRouteKey(e.Route) + " via " + e.Route.Spec.Gateway + " metric " +
                    std::to_string(e.Route.Spec.Metric) + " " + e.Status);
    }
    return out;
  }

  // Compares whole lines, so a changed word or an added suffix counts as not logged.
  bool Logged(const std::string& line) const {
    return std::find(seen_.lines.begin(), seen_.lines.end(), line) != seen_.lines.end();
  }

  std::string Resolver() const {
    std::ifstream in(resolver_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Tests compare the restored file with this full text, so the comment and search lines have to
  // survive along with the server.
  static constexpr const char* kResolver = "# uplink\nnameserver 192.0.2.53\nsearch example.test\n";
  // The order of the next fields matters: `resolver_` is a path inside `dir_`, and `dns_` is built
  // from `resolver_`.
  TempDir dir_;
  const std::string resolver_ = dir_.File("resolv.conf");
  windowsPhysicalInventory inventory_;
  FakeRouteBackend routes_;
  ResolverFileDns dns_{resolver_};
  bool elevated_ = true;
  std::shared_ptr<Config> config_;
  std::unique_ptr<NetworkManager> manager_;
  Seen seen_;
};

// Follows one session through setup, a lost route, a changed route and the final restore, with
// each step building on the table the previous one left.
TEST_F(NetworkManagerRoutesTest, FullRouteSetThenCheckRepairAndRestore) {
  ASSERT_FALSE(manager_->setupManagedWindowsRoutes());
  EXPECT_EQ(Journaled(), (std::vector<std::string>{
                             "server 203.0.113.10/32|2 via 10.0.2.1 metric 1 created",
                             "exclude 198.51.100.0/24|2 via 10.0.2.1 metric 1 created",
                             "protection 10.77.0.0/16|2 via 10.0.2.1 metric 1 created",
                             "protection 10.0.2.0/24|2 via 10.0.2.1 metric 10 created",
                             "protection 192.168.50.0/24|3 via 0.0.0.0 metric 10 created",
                             "vpn 0.0.0.0/1|9 via 0.0.0.0 metric 100 created",
                             "vpn 128.0.0.0/1|9 via 0.0.0.0 metric 100 created",
                         }));
  // One server, one exclude, three protection and two capture routes make 7. The manager's list of
  // default routes holds the two capture routes alone.
  EXPECT_EQ(routes_.table.size(), 7u);
  EXPECT_EQ(manager_->windowsDefaultRoutes().size(), 2u);
  // The check has three outcomes: true when the remembered routes are present, false when one is
  // gone, and an error when a row no longer matches. Hence ok() is asserted before the value is
  // read.
  ASSERT_TRUE(manager_->checkWindowsDefaultRoutes().ok());
  EXPECT_TRUE(*manager_->checkWindowsDefaultRoutes());

  // Someone deletes half of the split default: the check sees it, the repair puts it back.
  std::erase_if(routes_.table, [](const windowsOwnedRoute& r) { return r.Spec.Destination == "0.0.0.0"; });
  EXPECT_FALSE(*manager_->checkWindowsDefaultRoutes());
  ASSERT_FALSE(manager_->CheckAndRestoreRoutes());
  EXPECT_TRUE(Logged("Default route reset detected"));
  EXPECT_TRUE(Logged("Using Windows split-default route recovery strategy"));
  EXPECT_TRUE(*manager_->checkWindowsDefaultRoutes());
  // Without this, the lines of the repair above would still be in the list while the quiet pass is
  // judged.
  seen_.lines.clear();
  ASSERT_FALSE(manager_->CheckAndRestoreRoutes());
  EXPECT_TRUE(Logged("VPN route OK"));

  // A remembered route whose row changed is an error, not "absent": no repair.
  for (auto& r : routes_.table) {
    // Setup recorded metric 100, so 5 makes this the same destination with a different row.
    if (r.Spec.Destination == "128.0.0.0") r.Spec.Metric = 5;
  }
  seen_.lines.clear();
  Error changed = manager_->CheckAndRestoreRoutes();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(Logged("*** Route check failed ***"));
  EXPECT_TRUE(Logged("System command failed: " + changed.message()));
  EXPECT_TRUE(Logged("Network interface state issue: " + changed.message()));
  // Bring the recorded metric back, so that the restore below starts from the rows setup created.
  for (auto& r : routes_.table) {
    if (r.Spec.Destination == "128.0.0.0") r.Spec.Metric = 100;
  }

  // A full restore empties the table, forgets the capture routes and deletes the journal file, and
  // it reports its stages in the order routes, DNS, IPv6.
  ASSERT_FALSE(manager_->restoreWindowsNetwork());
  EXPECT_TRUE(routes_.table.empty());
  EXPECT_TRUE(manager_->windowsDefaultRoutes().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("windows-owned-routes-v1.json")));
  EXPECT_EQ(seen_.stages, (std::vector<std::string>{"owned_route_recover", "dns_restore", "ipv6_restore"}));
  // After the restore an ordinary uplink counts as having lost its capture routes.
  EXPECT_FALSE(*manager_->checkWindowsDefaultRoutes());
  // A second restore finds nothing and succeeds.
  EXPECT_FALSE(manager_->restoreWindowsNetwork());
}

// A link that goes down takes the server, exclude and protection routes through it
// along: the check misses each of them, and the repair puts back the lost ones, also
// after a failed attempt dropped them from the journal. The final restore forgets them.
TEST_F(NetworkManagerRoutesTest, LostUplinkRoutesAreSeenAndPutBack) {
  ASSERT_FALSE(manager_->setupManagedWindowsRoutes());
  // A route that is put back can land at another position, so tables and journals are compared
  // sorted.
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto table = [this] {
    std::vector<std::string> keys;
    // This key leaves out metric and status; the comparison of Journaled() at the end covers
    // those.
    for (const windowsOwnedRoute& r : routes_.table) keys.push_back(windowsOwnedRouteKey(r) + " via " + r.Spec.Gateway);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  const std::vector<std::string> connected = table();
  const std::vector<std::string> journaled = sorted(Journaled());
  // One server, one exclude and three protection routes. The two capture routes are kept in a
  // separate list.
  EXPECT_EQ(manager_->ownedUplinkRoutes().size(), 5u);
  ASSERT_TRUE(*manager_->checkWindowsDefaultRoutes());

  // Deletes one route at a time, so a kind of route that the check overlooks shows up under its
  // own destination in the trace.
  for (const char* destination : {"203.0.113.10", "198.51.100.0", "10.77.0.0", "10.0.2.0", "192.168.50.0"}) {
    SCOPED_TRACE(destination);
    std::erase_if(routes_.table, [&](const windowsOwnedRoute& r) { return r.Spec.Destination == destination; });
    EXPECT_FALSE(*manager_->checkWindowsDefaultRoutes());
    ASSERT_FALSE(manager_->restoreWindowsDefaultRoutes());
    EXPECT_TRUE(*manager_->checkWindowsDefaultRoutes());
    EXPECT_EQ(table(), connected);
  }

  // The uplink's link goes down; the first repair cannot add and the journal lets go.
  std::erase_if(routes_.table, [](const windowsOwnedRoute& r) { return r.Spec.InterfaceIndex == 2; });
  // The counter runs over the backend's whole life, so the next add is AddCount() + 1. Setting it
  // back to 0 further down turns the failure off.
  routes_.fail_add_at = routes_.AddCount() + 1;
  seen_.lines.clear();
  EXPECT_TRUE(manager_->restoreWindowsDefaultRoutes());
  // Four routes and not five: the protection route of lan3 uses interface 3 and was not lost with
  // interface 2.
  EXPECT_TRUE(Logged("Putting back 4 lost uplink routes: server 203.0.113.10/32|2 via 10.0.2.1, "
                     "exclude 198.51.100.0/24|2 via 10.0.2.1, protection 10.77.0.0/16|2 via 10.0.2.1, "
                     "protection 10.0.2.0/24|2 via 10.0.2.1"));
  // The check still reports a loss after the failed repair, so the manager's own memory of these
  // routes must outlast their journal entries. The next repair depends on that.
  EXPECT_FALSE(*manager_->checkWindowsDefaultRoutes());
  routes_.fail_add_at = 0;
  ASSERT_FALSE(manager_->restoreWindowsDefaultRoutes());
  EXPECT_TRUE(*manager_->checkWindowsDefaultRoutes());
  EXPECT_EQ(table(), connected);
  EXPECT_EQ(sorted(Journaled()), journaled);

  ASSERT_FALSE(manager_->restoreWindowsNetwork());
  EXPECT_TRUE(manager_->ownedUplinkRoutes().empty());
  EXPECT_TRUE(routes_.table.empty());
}

// With tunnel IPv6 the route check first puts a lost IPv6 capture route back; a changed
// adapter fails the check before the IPv4 routes are looked at.
TEST_F(NetworkManagerRoutesTest, RouteCheckRepairsTheTunnelIPv6CaptureFirst) {
  // The tunnel has index 9 in the address list, the interface list and the adapter inventory. The
  // last step of this test breaks that agreement on purpose.
  auto v6 = std::make_shared<FakeRouteSystem>();
  v6->device = "vtun0";
  v6->addresses = {{9, "fdab:739c:8061::2/128"}};
  std::vector<routeSyncInterface> interfaces = {{"eth1", 2, true, {}}, {"vtun0", 9, true, {}}};
  manager_->ipv6Seams.routeSystem = v6;
  // Captured by reference, so that changing an index below is what the manager sees at its next
  // call.
  manager_->ipv6Seams.interfaces = [&]() -> Result<std::vector<routeSyncInterface>> { return interfaces; };
  ASSERT_FALSE(manager_->setupManagedWindowsRoutes());
  ASSERT_FALSE(manager_->installIPv6Routes(Context::Background(), "vtun0", "fdab:739c:8061::2", "203.0.113.10", {}));
  // Snapshot of the healthy table; later steps copy it back to undo their damage, and its first
  // row names the prefix expected in messages.
  const std::vector<ipv6OSRoute> installed = v6->rows;
  ASSERT_FALSE(installed.empty());

  // One capture route deleted: put back (only that one), and the IPv4 check still runs.
  v6->rows.erase(v6->rows.begin());
  // Drop the batches of the installation, so that the comparison below sees the repair's additions
  // alone.
  v6->batches.clear();
  ASSERT_FALSE(manager_->CheckAndRestoreRoutes());
  EXPECT_EQ(v6->batches, std::vector<std::vector<std::string>>{{installed.front().Prefix}});
  EXPECT_EQ(v6->rows.size(), installed.size());
  EXPECT_TRUE(Logged("VPN route OK"));

  // A foreign route on a capture prefix is refused, not repaired.
  v6->rows = installed;
  // The prefix stays the same and the metric differs, which the check must report as a conflict
  // and not as a lost route.
  v6->rows.front().Metric = 300;
  EXPECT_EQ(manager_->CheckAndRestoreRoutes().message(), "conflicting IPv6 tunnel route " + installed.front().Prefix);
  v6->rows = installed;

  // The adapter re-created under another index: an error, without the IPv4 check's lines.
  interfaces[1].Index = 10;
  seen_.lines.clear();
  EXPECT_EQ(manager_->CheckAndRestoreRoutes().message(), "IPv6 tunnel interface or address changed");
  EXPECT_TRUE(seen_.lines.empty());

  // Without the default route nothing is checked.
  config_->SetDefaultRoute = false;
  EXPECT_FALSE(manager_->CheckAndRestoreRoutes());
}

// Runs setup once per case from a fresh configuration and compares the kinds of the journaled
// routes, also when setup fails.
TEST_F(NetworkManagerRoutesTest, SetupVariants) {
  struct Case {
    const char* name;
    std::function<void(NetworkManagerRoutesTest&)> change;
    std::vector<std::string> kinds;  // kinds journaled, in order
    std::string error;               // "" = success; else the error text starts with it
  };
  const Case cases[] = {
      {"no default route, no chosen adapter", [](auto& t) { t.config_->SetDefaultRoute = false; }, {}, ""},
      {"no default route, chosen adapter: exclude only",
       [](auto& t) {
         // Without a default route there is no capture, so neither the server nor the local
         // networks need a bypass. The chosen adapter still gets the exclude route.
         t.config_->SetDefaultRoute = false;
         t.config_->PhysicalInterface = kUplinkGuid;
       },
       {"exclude"},
       ""},
      {"no LAN protection",
       [](auto& t) { t.config_->ProtectLocalNetwork = false; },
       {"server", "exclude", "vpn", "vpn"},
       ""},
      {"IPv6 server literal: no server route",
       [](auto& t) {
         t.config_->ServerHost = "2001:db8::10";
         t.config_->ProtectLocalNetwork = false;
       },
       {"exclude", "vpn", "vpn"},
       ""},
      {"name with only IPv6-mapped and IPv6 answers: the mapped IPv4",
       [](auto& t) {
         t.config_->ServerHost = "vpn.example.test";
         t.config_->ProtectLocalNetwork = false;
       },
       {"server", "exclude", "vpn", "vpn"},
       ""},
      {"recorded dial address is reused",
       [](auto& t) {
         t.config_->ServerHost = "unknown.example.test";
         t.config_->ProtectLocalNetwork = false;
         // The fake lookup does not know this name, so a server route can only come from the
         // recorded address.
         t.manager_->setResolvedServerIP("203.0.113.99");
       },
       {"server", "exclude", "vpn", "vpn"},
       ""},
      {"unresolvable server", [](auto& t) { t.config_->ServerHost = "unknown.example.test"; }, {},
       "Resolve domain unknown.example.test failed: no such host"},
      {"metric out of range",
       [](auto& t) {
         // The metric is refused when the capture routes are due. The server and exclude routes
         // were made before that and stay in the journal, which a later restore can work from.
         t.config_->RouteMetric = 70000;
         t.config_->ProtectLocalNetwork = false;
       },
       {"server", "exclude"},
       "invalid Windows route metric 70000"},
      {"not elevated", [](auto& t) { t.elevated_ = false; }, {},
       "Windows network setup requires an elevated Administrator process"},
      {"no remote address", [](auto& t) { t.config_->RemoteIP = " "; }, {}, "Windows VPN remote IP is missing"},
      {"IPv6 guard asked for but unavailable", [](auto& t) { t.config_->ManageIPv6 = true; }, {},
       "Windows IPv6 bypass protection unavailable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    // SetUp leaves the table and the journal alone, so routes of the previous case would otherwise
    // turn up in this one. Removing a journal file that does not exist is no error.
    routes_.table.clear();
    std::filesystem::remove(dir_.File("windows-owned-routes-v1.json"));
    SetUp();
    // Has to follow SetUp, which replaces both the configuration and the manager; an earlier
    // change, such as a recorded server address, would be lost.
    c.change(*this);
    Error err = manager_->setupManagedWindowsRoutes();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      // Compares the beginning only, since the text may go on with a reason from a lower layer, as
      // in the IPv6 guard case.
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error);
    }
    std::vector<std::string> kinds;
    for (const std::string& line : Journaled()) kinds.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST_F(NetworkManagerRoutesTest, ServerRouteTakesMappedAddressAndRecordsIt) {
  config_->ServerHost = "vpn.example.test";
  // Adds the server route by itself, so the journal must hold exactly one entry, for the address
  // taken out of the mapped form.
  ASSERT_FALSE(manager_->addServerRoute());
  EXPECT_EQ(manager_->resolvedServerIP(), "203.0.113.77");
  ASSERT_EQ(Journaled(), (std::vector<std::string>{"server 203.0.113.77/32|2 via 10.0.2.1 metric 1 created"}));
  // A second lookup reuses the recorded address.
  seen_.lines.clear();
  ASSERT_TRUE(manager_->resolveServerIP().ok());
  EXPECT_TRUE(Logged("Reusing previously resolved server IP: 203.0.113.77"));
}

TEST_F(NetworkManagerRoutesTest, IPv6OnlyUplinkCapturesByPrefixes) {
  // Must be set before setup, which chooses the capture routes by it.
  manager_->setIPv6OnlyUplink(true);
  config_->ProtectLocalNetwork = false;
  ASSERT_FALSE(manager_->setupManagedWindowsRoutes());
  const std::vector<std::string> journaled = Journaled();
  // More than two entries rules out the usual pair of /1 routes, and the loop then shows that no
  // server or exclude route was made.
  ASSERT_GT(journaled.size(), 2u);
  for (const std::string& line : journaled) EXPECT_EQ(line.substr(0, 4), "vpn ") << line;
  EXPECT_TRUE(*manager_->checkWindowsDefaultRoutes());
}

TEST_F(NetworkManagerRoutesTest, AdapterWaitNamesTheAdapter) {
  // The zero wait lets the missing adapter fail at once instead of holding up the test.
  EXPECT_EQ(*manager_->waitForWindowsTunInterface("vtun0", Clock::duration::zero()), 9);
  EXPECT_EQ(manager_->waitForWindowsTunInterface("vtun7", Clock::duration::zero()).error().message(),
            "wait for Wintun interface \"vtun7\": no such network interface");
}

TEST_F(NetworkManagerRoutesTest, RepairRefusedUnderRouteSync) {
  // The refusal needs no earlier setup: the setting alone stops the repair.
  config_->RouteSync.Enabled = true;
  EXPECT_EQ(manager_->restoreWindowsDefaultRoutes().message(),
            "advanced default routes require a fresh verified route-sync session");
}

TEST_F(NetworkManagerRoutesTest, SystemDnsHandOverAndRestoreStages) {
  const std::string before = Resolver();
  ASSERT_FALSE(manager_->SetupDNS());
  // The session's server replaces the uplink's instead of being added beside it.
  EXPECT_NE(Resolver().find("nameserver 10.99.0.1"), std::string::npos);
  EXPECT_EQ(Resolver().find("192.0.2.53"), std::string::npos);
  ASSERT_FALSE(manager_->setupManagedWindowsRoutes());

  // The route stage fails; the DNS and IPv6 stages still run and the capture routes stay
  // remembered for the next attempt.
  routes_.list_error = Error::New("route table unreadable");
  Error err = manager_->restoreWindowsNetwork();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("route table unreadable"), std::string::npos);
  EXPECT_EQ(Resolver(), before);
  EXPECT_EQ(manager_->windowsDefaultRoutes().size(), 2u);
  EXPECT_EQ(seen_.stages, (std::vector<std::string>{"owned_route_recover", "dns_restore", "ipv6_restore"}));

  // With the table readable again, the residual repair finishes what the failed restore left: the
  // routes go, and the resolver file that was already restored stays unchanged.
  routes_.list_error = Error();
  EXPECT_FALSE(manager_->repairWindowsResidualNetwork());
  EXPECT_TRUE(routes_.table.empty());
  EXPECT_EQ(Resolver(), before);

  // An empty list changes nothing and needs no privileges.
  config_->DNS.clear();
  // Setup without elevation is refused elsewhere, so success here shows that the empty list
  // returns before any such demand.
  elevated_ = false;
  EXPECT_FALSE(manager_->SetupDNS());
  EXPECT_EQ(Resolver(), before);
}

TEST_F(NetworkManagerRoutesTest, RestoreFormsAndTheirLines) {
  // The mode "unknown" makes the profile incomplete. The fallback still runs the same three
  // cleanup stages and succeeds although no session was set up.
  PhysicalNetworkProfile unknown;
  unknown.ServiceName = "eth1";
  unknown.InterfaceName = "eth1";
  unknown.IPMode = "unknown";
  EXPECT_FALSE(manager_->RestoreNetworkWithProfile(unknown));
  EXPECT_TRUE(Logged("Detected current network profile is incomplete for eth1 (eth1), falling back to conservative restore"));
  EXPECT_TRUE(Logged("=== Starting network restore ==="));
  EXPECT_EQ(seen_.stages.size(), 3u);
}

TEST(NetworkManagerDnsTest, UplinkServersWhileASessionOwnsTheResolverFile) {
  // Each test case runs in its own process, so the state folder can be this test's own.
  TempDir dir;
  ASSERT_EQ(::setenv("ProgramData", dir.path().c_str(), 1), 0);
  std::ofstream(dir.File("resolv.conf")) << "nameserver 10.99.0.1\n";
  SetResolverConfigPath(dir.File("resolv.conf"));
  // With no journal present, the live reading is simply what the resolver file says.
  EXPECT_EQ(*getCurrentSystemDNSLive(), (std::vector<std::string>{"10.99.0.1"}));
  // The first list holds the servers from before the session, the second those the session put in
  // place. While this journal exists, the live reading answers with the first list and the plain
  // file readers keep answering with the second.
  windowsDNSState owned{1, 9, "99999999-0000-0000-0000-000000000009", {"192.0.2.53"}, {"10.99.0.1"}, ""};
  ASSERT_FALSE(WriteDnsJournal(networkStatePath(kWindowsDnsJournalFile), owned));
  EXPECT_EQ(*getCurrentSystemDNSLive(), (std::vector<std::string>{"192.0.2.53"}));
  EXPECT_EQ(*readResolverConfigServers(), (std::vector<std::string>{"10.99.0.1"}));  // what the system uses
  EXPECT_EQ(*liveSystemDNSReader()(), (std::vector<std::string>{"10.99.0.1"}));
  ASSERT_FALSE(RemoveDnsJournal(networkStatePath(kWindowsDnsJournalFile)));
  EXPECT_EQ(*getCurrentSystemDNSLive(), (std::vector<std::string>{"10.99.0.1"}));
  // Clears the process-wide path override, which would otherwise outlive the temporary folder.
  SetResolverConfigPath("");
}

// The first entry is trimmed and then makes the second a duplicate. Empty text, loopback, the
// link-local address with its zone and non-addresses are dropped, and the order of the rest is
// kept.
TEST(NetworkManagerDnsTest, FilterRestorableServers) {
  EXPECT_EQ(NetworkManager::filterRestorableDNSServers(
                {"192.0.2.1 ", "192.0.2.1", "", "127.0.0.1", "fe80::1%eth0", "2001:db8::53", "not-an-ip"}),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::53"}));
}

TEST(NetworkManagerActiveTest, ActiveInterfaceRules) {
  struct Case {
    const char* name;
    std::function<void(windowsPhysicalInventory&)> change;
    bool want;
  };
  const Case cases[] = {
      {"uplink", [](auto&) {}, true},
      {"only the VPN adapter is up with an address",
       [](auto& i) {
         i.Adapters[0].Up = false;
         i.Adapters[1].Up = false;
       },
       true},
      {"tun and tap names do not count",
       [](auto& i) {
         // All three are renamed because one adapter that still counts would turn the answer to
         // true. The name vtun0 itself does count, as the case above shows.
         i.Adapters[0].Alias = "tap0";
         i.Adapters[1].Alias = "tun1";
         i.Adapters[2].Alias = "utun3";
       },
       false},
      {"link-local and loopback addresses do not count",
       [](auto& i) {
         i.Addresses[0].IPAddress = "169.254.1.2";
         i.Addresses[1].IPAddress = "127.0.0.2";
         // The tunnel's address is neither link-local nor loopback, so its adapter has to be down
         // for this case to test the other two.
         i.Adapters[2].Up = false;
       },
       false},
      {"software loopback adapter",
       [](auto& i) {
         for (auto& a : i.Adapters) a.IfType = 24;
       },
       false},
  };
  for (const Case& c : cases) {
    windowsPhysicalInventory inv = LabInventory();
    c.change(inv);
    NetworkManagerHooks hooks;
    hooks.inventory = [inv]() -> Result<windowsPhysicalInventory> { return inv; };
    NetworkManager manager(std::make_shared<Config>(DefaultConfig()), "", hooks);
    EXPECT_EQ(manager.hasActiveNetworkInterface(), c.want) << c.name;
  }
  NetworkManagerHooks failing;
  // A failed inventory read is answered with "no active interface", since the method returns a
  // plain bool and has no way to pass the error on.
  failing.inventory = []() -> Result<windowsPhysicalInventory> { return Error::New("netlink unavailable"); };
  EXPECT_FALSE(NetworkManager(std::make_shared<Config>(DefaultConfig()), "", failing).hasActiveNetworkInterface());
}

}  // namespace
}  // namespace velora
