// The set-up's refusals and the adapter slot; the working set-up with a real adapter is
// covered end to end by tunnel_e2e_test.
#include "desktop/tunnel/session/session_network.h"

#include <gtest/gtest.h>

#include "desktop/dns/resolver_file_dns.h"
#include "desktop/network/routes/fake_route_backend.h"
#include "desktop/network/routes/route_journal.h"
#include "desktop/network/routes/route_test_util.h"
#include "desktop/tunnel/io_errors.h"

namespace velora {
namespace {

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
    hooks.inventory = []() -> Result<windowsPhysicalInventory> { return Error::New("no uplink"); };
    auto manager = std::make_shared<NetworkManager>(config, "", hooks);
    SessionNetwork network(config, std::make_shared<SessionAdapter>(), nullptr, {}, manager);
    EXPECT_FALSE(network.PhysicalNetworkUsable());  // no inventory, no usable uplink

    network.ForceRestoreDefaultRoute();
    EXPECT_EQ(routes.table.size(), userspace ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(journal_path), userspace);
    std::filesystem::remove(journal_path);
  }
}

TEST(SessionNetworkTest, SetupMTU) {
  EXPECT_EQ(SessionNetwork::SetupMTU(0), 1400);
  EXPECT_EQ(SessionNetwork::SetupMTU(-5), 1400);
  EXPECT_EQ(SessionNetwork::SetupMTU(1280), 1280);
}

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
