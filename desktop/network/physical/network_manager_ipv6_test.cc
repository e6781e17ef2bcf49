// The manager's IPv6 pieces over fakes: capture routes, the capture check, and the guard
// entry points with their seams.

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/network/ipv6routes/fake_ipv6_route_system.h"
#include "desktop/network/physical/network_manager.h"
#include "internal/mobilepolicy/prefix_subtract.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Holds rules by name; records the operations.
class MapGuardBackend : public windowsIPv6GuardBackend {
 public:
  // Not recorded in `calls`, so an empty list there means no lookup, add or delete, not that the
  // backend went unasked.
  Error Capability() override { return Error(); }
  Result<std::optional<windowsIPv6Rule>> Lookup(const std::string& name) override {
    calls.push_back("Lookup");
    auto it = rules.find(name);
    return it == rules.end() ? std::optional<windowsIPv6Rule>() : std::optional<windowsIPv6Rule>(it->second);
  }
  Error Add(const windowsIPv6Rule& r) override {
    calls.push_back("Add");
    rules[r.Name] = r;
    return Error();
  }
  Error Delete(const windowsIPv6Rule& r) override {
    calls.push_back("Delete");
    // Matches by name alone, and erasing an absent rule still succeeds.
    rules.erase(r.Name);
    return Error();
  }
  std::map<std::string, windowsIPv6Rule> rules;
  std::vector<std::string> calls;
};

// Stands for a live firewall session: Verify passes for any transport until Close, which lets a
// test tell a closed guard from one the manager has dropped.
class ScopedGuard : public legacyTransportGuard {
 public:
  Error Close() override {
    closed = true;
    return Error();
  }
  Error Verify(const legacyIPv6Transport&) override { return closed ? Error::New("closed") : Error(); }
  bool closed = false;
};

class NetworkManagerIPv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::make_shared<Config>();
    config_->RouteMetric = 5;
    manager_ = std::make_unique<NetworkManager>(config_, "velora");
    manager_->ipv6Seams.windowsIPv6Backend = backend_;
    manager_->ipv6Seams.windowsIPv6StatePath = root_ + "/Corvel/windows-ipv6-guard-v1.json";
    manager_->ipv6Seams.routeSystem = routes_;
    // Reads the fixture's list at call time, so a test changes what the manager sees by editing
    // `interfaces_` after set-up.
    manager_->ipv6Seams.interfaces = [this]() -> Result<std::vector<routeSyncInterface>> { return interfaces_; };
    manager_->ipv6Seams.transportGuard = [this](const legacyIPv6Transport&) {
      ++transport_guards_;
      scoped_ = std::make_shared<ScopedGuard>();
      return TransportGuardCreation{scoped_, Error()};
    };
    // Three cases: an up uplink (2), the tunnel adapter (12) and a down interface (3). The capture
    // check test erases and edits by position, so the order matters.
    interfaces_ = {{"eth0", 2, true, {"192.168.1.10/24"}}, {"velora", 12, true, {"10.0.0.2/32"}},
                   {"wlan0", 3, false, {}}};
    // IPv6 addresses join the interfaces by index. Index 2 also has a link-local one, which
    // automatic detection passes over because it is not global unicast.
    routes_->addresses = {{2, "2001:db8:1::10/64"}, {2, "fe80::1/64"}, {12, "fdab:739c:8061::2/128"},
                          {3, "2001:db8:3::10/64"}};
  }

  // The default server is IPv4, so it takes nothing out of the IPv6 capture; tests of exclusions
  // pass an IPv6 one.
  Error Install(const std::string& server = "192.0.2.1") {
    return manager_->installIPv6Routes(Context::Background(), "velora", "fdab:739c:8061::2", server, {});
  }

  testsupport::TempDir temp_{"velora-nm6"};
  // Initialised from `temp_`, so it must stay declared after it.
  const std::string root_ = temp_.str();
  std::shared_ptr<Config> config_;
  std::shared_ptr<MapGuardBackend> backend_ = std::make_shared<MapGuardBackend>();
  std::shared_ptr<FakeRouteSystem> routes_ = std::make_shared<FakeRouteSystem>();
  std::vector<routeSyncInterface> interfaces_;
  std::unique_ptr<NetworkManager> manager_;
  std::shared_ptr<ScopedGuard> scoped_;
  int transport_guards_ = 0;
};

TEST_F(NetworkManagerIPv6Test, GuardOverIPv4ThenTunnelRoutesRemoveIt) {
  // No legacy transport is set, so this takes the persistent path: a rule in the backend and an
  // ownership record in the temporary folder.
  ASSERT_TRUE(manager_->installWindowsIPv6Guard().ok());
  EXPECT_TRUE(manager_->checkWindowsIPv6Guard().ok());
  auto owned = manager_->loadWindowsIPv6Guard();
  // Two levels: the Result says the read worked, the optional inside says a record exists.
  ASSERT_TRUE(owned.ok() && *owned);
  EXPECT_EQ(backend_->rules.count((*owned)->RuleName), 1u);

  ASSERT_TRUE(Install().ok());
  ASSERT_TRUE(manager_->ipv6Routes());
  // With nothing excluded the whole IPv6 space is captured as its two halves.
  EXPECT_EQ(manager_->ipv6Routes()->prefixes(), (std::set<std::string>{"8000::/1", "::/1"}));
  EXPECT_EQ(manager_->ipv6Routes()->ifIndex(), 12);
  EXPECT_TRUE(backend_->rules.empty());  // removed once the tunnel carries IPv6
  EXPECT_FALSE(*manager_->loadWindowsIPv6Guard());
}

TEST_F(NetworkManagerIPv6Test, ExclusionsOfTheCaptureRoutes) {
  // The IPv4 entry shows that a mixed exclude list does not fail the IPv6 install.
  config_->ExcludeRoutes = {"2001:db8:9::/48", "10.0.0.0/8"};
  config_->ProtectLocalNetwork = true;
  config_->AutoDetectLocal = true;
  ASSERT_TRUE(Install("2001:db8:5::1").ok());
  // A reference into the route object the manager holds. It is valid only until clearIPv6Routes()
  // below, so `covers` must not be called after that.
  const std::set<std::string>& prefixes = manager_->ipv6Routes()->prefixes();
  auto covers = [&](const std::string& host) {
    for (const std::string& p : prefixes) {
      // A prefix holds the host when taking the host out changes it.
      if (*mobilepolicy::Subtract({p}, {host + "/128"}) != std::vector<std::string>{p}) return true;
    }
    return false;
  };
  EXPECT_FALSE(covers("2001:db8:5::1"));    // the server
  EXPECT_FALSE(covers("2001:db8:9::7"));    // an exclude route
  EXPECT_FALSE(covers("2001:db8:1::99"));   // the local IPv6 network of an up uplink
  EXPECT_TRUE(covers("2001:db8:3::99"));    // a down interface's network stays captured
  EXPECT_TRUE(covers("fdab:739c:8061::9"));  // the adapter's own address is not excluded
  EXPECT_TRUE(covers("2606:4700::1111"));

  // Removes the tunnel adapter, which sits at position 1.
  interfaces_.erase(interfaces_.begin() + 1);
  // An install stores its routes only on success, so a failed one would leave the earlier routes
  // in place and the last check could not tell.
  manager_->clearIPv6Routes();
  EXPECT_EQ(Install().message(), "IPv6 tunnel interface velora is unavailable");
  EXPECT_FALSE(manager_->ipv6Routes());
}

TEST_F(NetworkManagerIPv6Test, CaptureCheck) {
  EXPECT_TRUE(manager_->verifyIPv6Capture(Context::Background(), true).ok());  // nothing installed
  ASSERT_TRUE(Install().ok());
  EXPECT_TRUE(manager_->verifyIPv6Capture(Context::Background(), false).ok());

  // Drops the row of 8000::/1, as the next message shows. Without repair the check only reports
  // the loss; with repair it adds the route again.
  routes_->rows.erase(routes_->rows.begin());
  EXPECT_EQ(manager_->verifyIPv6Capture(Context::Background(), false).message(), "IPv6 tunnel route 8000::/1 is missing");
  EXPECT_TRUE(manager_->verifyIPv6Capture(Context::Background(), true).ok());  // the monitor puts it back

  // Each change breaks one condition of the adapter check: index 12, up, address held, adapter
  // present. The address case pops the entry of index 3 first, then erases position 2, the
  // tunnel's own.
  struct Case {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"re-created with another index", [&] { interfaces_[1].Index = 13; }},
      {"down", [&] { interfaces_[1].Up = false; }},
      {"address gone", [&] { routes_->addresses.pop_back(), routes_->addresses.erase(routes_->addresses.begin() + 2); }},
      {"adapter gone", [&] { interfaces_.erase(interfaces_.begin() + 1); }},
  };
  // Taken before the loop and put back for each case, so that one change cannot cause the next
  // case's failure.
  const auto saved_interfaces = interfaces_;
  const auto saved_addresses = routes_->addresses;
  for (const Case& c : changes) {
    interfaces_ = saved_interfaces;
    routes_->addresses = saved_addresses;
    c.change();
    // Repair is on, yet the error stays: adding routes cannot mend a changed adapter, so the check
    // returns before it reaches them.
    EXPECT_EQ(manager_->verifyIPv6Capture(Context::Background(), true).message(),
              "IPv6 tunnel interface or address changed")
        << c.name;
  }
}

TEST_F(NetworkManagerIPv6Test, IPv6TransportUsesTheScopedGuard) {
  // An IPv6 transport switches the manager to the scoped guard, whose session lives in memory; the
  // first check therefore fails until an install creates it.
  manager_->setLegacyTransport(
      std::make_shared<legacyIPv6Transport>(legacyIPv6Transport{{"2001:db8:1::10", 50000}, {"2001:db8:5::1", 443}}));
  EXPECT_EQ(manager_->checkWindowsIPv6Guard().message(), "IPv6 transport firewall session is missing");
  ASSERT_TRUE(manager_->installWindowsIPv6Guard().ok());
  EXPECT_EQ(transport_guards_, 1);
  EXPECT_TRUE(manager_->checkWindowsIPv6Guard().ok());
  // Compared before the recovery, so it speaks for the install and the checks alone.
  EXPECT_EQ(backend_->calls, std::vector<std::string>{});  // no ownership file: nothing looked up
  ASSERT_TRUE(manager_->recoverWindowsIPv6Guard().ok());
  EXPECT_TRUE(scoped_->closed);
  // The message is the missing-session one, not the fake's "closed": the recovery also let go of
  // the guard it closed.
  EXPECT_EQ(manager_->checkWindowsIPv6Guard().message(), "IPv6 transport firewall session is missing");
}

}  // namespace
}  // namespace velora
