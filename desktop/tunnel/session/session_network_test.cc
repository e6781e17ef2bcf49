// The set-up's refusals and the adapter slot; the working set-up with a real adapter is
// covered end to end by tunnel_e2e_test.
#include "desktop/tunnel/session/session_network.h"

#include <gtest/gtest.h>

#include "desktop/network/adapterdns/resolver_file_dns.h"
#include "desktop/network/ipv6routes/fake_ipv6_route_system.h"
#include "desktop/network/routes/fake_route_backend.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_test_util.h"
#include "internal/netio/io_errors.h"

namespace velora {
namespace {

// A PPP link that negotiates nothing and reports fixed addresses at once. A set-up that got past
// its connection check would therefore have values to write into the configuration, which the test
// below would notice.
class StaticPpp : public PppLink {
 public:
  void Prepare(const PppStartParams&) override {}
  Error StartNegotiation(const Ctx&) override { return Error(); }
  Error HandleFrame(const SstpConnSession&, std::span<const uint8_t>) override { return Error(); }
  void Stop() override { stopped = true; }
  bool Stopped() const override { return stopped; }
  PppAddresses Addresses() const override { return {"10.0.0.2", "10.0.0.1", {"10.0.0.53"}, "", 0}; }
  bool stopped = false;
};

TEST(SessionNetworkTest, SetupWithoutALiveConnectionChangesNothing) {
  auto config = std::make_shared<Config>(DefaultConfig());
  config->DNS = {"9.9.9.9"};
  const std::string local_ip = config->LocalIP;
  auto adapter = std::make_shared<SessionAdapter>();
  SessionNetwork network(config, adapter, nullptr);
  StaticPpp ppp;
  // Both states must give the same refusal: with `stopped` false, PPP looks healthy and only the
  // missing client can be the reason. The second pass reuses the same network, so it also shows
  // that the first refusal left nothing behind.
  for (bool stopped : {false, true}) {
    ppp.stopped = stopped;
    Error err = network.SetupNetworkConfiguration(ppp);  // no client attached: never connected
    EXPECT_TRUE(err.Is(kErrConnClosing)) << err.message();
    EXPECT_EQ(adapter->Current(), nullptr);
    EXPECT_EQ(config->DNS, std::vector<std::string>{"9.9.9.9"});
    EXPECT_EQ(config->LocalIP, local_ip);
    EXPECT_FALSE(network.networkConfigured());
  }
  EXPECT_TRUE(network.RestoreNetworkAfterDisconnect().ok());  // nothing to take back
}

// The forced restore gives back what the journals own, unless this client never changed
// the system's routes (user-space routing).
TEST(SessionNetworkTest, ForcedRestoreTakesBackOwnedRoutes) {
  testing_routes::TempDir dir;
  for (bool userspace : {true, false}) {
    SCOPED_TRACE(userspace ? "user-space routing" : "system routing");
    FakeRouteBackend routes;
    const std::string journal_path = dir.File("windows-owned-routes-v1.json");
    // This journal object only prepares the state: it puts one route into the fake table and
    // records it at journal_path. The manager below gets the same backend and path but not this
    // object, so it has to learn from the file what it owns.
    windowsRouteJournal journal{journal_path, &routes, {}};
    const windowsOwnedRoute owned = testing_routes::Owned("198.51.100.7", "255.255.255.255", "10.0.2.1", 2, 1);
    ASSERT_FALSE(journal.ApplyContext(Context::Background(), {{"exclude", owned, ""}}));

    auto config = std::make_shared<Config>(DefaultConfig());
    config->UserspaceRouting = userspace;
    NetworkManagerHooks hooks;
    hooks.route_backend = &routes;
    hooks.route_journal_path = journal_path;
    ResolverFileDns dns(dir.File("resolv.conf"));
    hooks.adapter_dns = &dns;
    hooks.dns_journal_path = dir.File("windows-owned-dns-v1.json");  // none: nothing to give back
    // A failing inventory stands for a machine without an uplink. It makes PhysicalNetworkUsable
    // false and also shows that the forced restore can remove owned routes without finding one.
    hooks.inventory = []() -> Result<windowsPhysicalInventory> { return Error::New("no uplink"); };
    auto manager = std::make_shared<NetworkManager>(config, "", hooks);
    // The empty braces leave each service unset, which selects the system services on this
    // manager. Omitting the argument would select the inert ones instead.
    SessionNetwork network(config, std::make_shared<SessionAdapter>(), nullptr, {}, manager);
    EXPECT_FALSE(network.PhysicalNetworkUsable());  // no inventory, no usable uplink

    network.ForceRestoreDefaultRoute();
    // With user-space routing the one route and its journal stay; with system routing the table
    // drops from 1 row to 0 and the journal file goes too.
    EXPECT_EQ(routes.table.size(), userspace ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(journal_path), userspace);
    // The user-space pass leaves its journal behind, and both passes share the folder. Without
    // this removal the second pass would start with a record of routes from the first pass's
    // backend.
    std::filesystem::remove(journal_path);
  }
}

// The route monitor's IPv6 step reaches the client's network manager through the system
// routes: a lost capture route is put back, a vanished adapter is reported.
TEST(SessionNetworkTest, SystemRoutesCheckTheTunnelIPv6Capture) {
  auto config = std::make_shared<Config>(DefaultConfig());
  auto manager = std::make_shared<NetworkManager>(config, "vtun0");
  auto v6 = std::make_shared<FakeRouteSystem>();
  v6->device = "vtun0";
  // Index 9 and this address have to agree with the interface entry below and with the address
  // given to installIPv6Routes, since the check compares the live adapter with what was installed.
  v6->addresses = {{9, "fdab:739c:8061::2/128"}};
  std::vector<routeSyncInterface> interfaces = {{"vtun0", 9, true, {}}};
  manager->ipv6Seams.routeSystem = v6;
  // The lambda captures `interfaces` by reference, so clearing the vector later makes the adapter
  // vanish for the manager without setting the seam again.
  manager->ipv6Seams.interfaces = [&]() -> Result<std::vector<routeSyncInterface>> { return interfaces; };
  testing_routes::TempDir dir;
  manager->ipv6Seams.windowsIPv6StatePath = dir.File("windows-ipv6-guard-v1.json");  // none: no guard to remove
  ASSERT_FALSE(manager->installIPv6Routes(Context::Background(), "vtun0", "fdab:739c:8061::2", "192.0.2.1", {}));
  SessionNetwork network(config, std::make_shared<SessionAdapter>(), nullptr, {}, manager);

  const size_t installed = v6->rows.size();
  // Dropping the last row plays a route lost behind the client's back. With repair false the check
  // only reports it, matched by prefix as the message goes on after it; with repair true it
  // succeeds and the row count is back at `installed`.
  v6->rows.pop_back();
  EXPECT_EQ(network.routes().VerifyIPv6Capture(Context::Background(), false).message().rfind("IPv6 tunnel route ", 0),
            0u);
  EXPECT_FALSE(network.routes().VerifyIPv6Capture(Context::Background(), true));
  EXPECT_EQ(v6->rows.size(), installed);
  // With no interface left there is nothing to put a route on, so even a repairing check has to
  // return an error.
  interfaces.clear();
  EXPECT_EQ(network.routes().VerifyIPv6Capture(Context::Background(), true).message(),
            "IPv6 tunnel interface or address changed");
}

// Zero and negative values both fall back to 1400, while 1280 shows that a positive value below
// the default is kept and not raised.
TEST(SessionNetworkTest, SetupMTU) {
  EXPECT_EQ(SessionNetwork::SetupMTU(0), 1400);
  EXPECT_EQ(SessionNetwork::SetupMTU(-5), 1400);
  EXPECT_EQ(SessionNetwork::SetupMTU(1280), 1280);
}

// One slot goes through its states in order: empty, marked as setting up, and empty again after
// Take. No adapter is ever published, so the status of each refused write tells only whether a
// set-up is under way.
TEST(SessionAdapterTest, ReceivedPacketsWithoutAnAdapterAreDroppedWithTheReason) {
  SessionAdapter slot;
  const std::vector<uint8_t> packet(20, 0x45);
  EXPECT_EQ(slot.Write(packet).status, AdapterWriteResult::Status::kNoAdapter);
  slot.BeginSetup();
  EXPECT_EQ(slot.Write(packet).status, AdapterWriteResult::Status::kAdapterSettingUp);
  EXPECT_EQ(slot.Take(), nullptr);  // ends the set-up mark
  EXPECT_EQ(slot.Write(packet).status, AdapterWriteResult::Status::kNoAdapter);
}

}  // namespace
}  // namespace velora
