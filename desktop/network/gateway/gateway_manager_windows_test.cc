// The gateway manager on the "windows" platform with canned PowerShell answers: the
// paired gateway records the Windows identity of both interfaces before it changes
// anything.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/foundation/lan_pair_config.h"
#include "desktop/network/gateway/gateway_manager.h"
#include "desktop/network/gateway/gateway_pairing.h"
#include "desktop/network/gateway/gateway_windows_state.h"
#include "desktop/network/gateway/gateway_windows_test_util.h"
#include "internal/lanpair/keys.h"
#include "internal/runtime/utf8_path.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

// Records the endpoints and whether it was closed, and refuses all packets, since the test looks
// only at start and stop.
struct ListeningOnly : gatewayPairedRuntime {
  std::vector<std::string> listened;
  bool closed = false;
  Error listen(const std::string& network, const std::string& address, uint16_t port, uint32_t index) override {
    listened.push_back(network + " " + address + " " + std::to_string(port) + " " + std::to_string(index));
    return {};
  }
  bool allowsPacket(std::span<const uint8_t>, bool) override { return false; }
  std::map<std::string, bool> directRoutes(const Ctx&) override { return {}; }
  LANPairLeaseFeed& leases() override { std::abort(); }
  // With no window the manager's stop goes straight from close to the clean-up.
  std::shared_ptr<gatewayPairedResets> abortTransports() override { return nullptr; }
  void close() override { closed = true; }
};

// Picks out the identity script among the commands the runner is given, so its answer can be set
// apart from the others.
const char* const kIdentityMarker = "Ambiguous gateway interface";

// Starts twice with the same section and the same paired object. The first start fails at the
// identity and must leave nothing behind; the second gets a full answer and is checked down to the
// journal's record, then stopped.
TEST(WindowsPairedGateway, RecordsBothInterfacesThenServes) {
  testsupport::TempDir dir("gateway-windows-paired");
  GatewayConfig section;
  section.Enabled = true;
  section.Mode = "paired_services";
  section.LANInterface = "Ethernet 2";
  section.PublishedCIDRs = {"192.168.50.0/24"};
  section.AllowedSources = {"10.8.0.0/24"};
  section.ServiceGrants = {{"192.168.50.10", "tcp", 8080}};
  section.Pairing = GatewayPairingConfig{
      5000, {formatLANPairPublicKey(lanpair::PublicKeyOf(*lanpair::PrivateKeyFromSeed(std::vector<uint8_t>(32, 5))))}};
  section.StateFile = PathToUtf8(dir.path() / "paired.json");
  section.ControlURL = "https://control.example.test";

  auto runner = std::make_shared<gatewaytest::ScriptRunner>();
  gatewayManagerOptions options;
  options.runner = runner;
  options.platform = "windows";
  options.inspect = [](const gatewaySpec&) { return Error(); };
  options.interface_index = [](const std::string& name) {
    // The LAN side is 3 and the tunnel 7; the canned identity further down has to name the same
    // pairs.
    return name == "Ethernet 2" ? 3u : name == "Velora VPN" ? 7u : 0u;
  };
  options.service_route = [](uint32_t index, const netaddr::IPAddr&) { return index == 3; };
  options.forwarding_lock_path = PathToUtf8(dir.path() / "forwarding.lock");
  auto paired = std::make_shared<ListeningOnly>();
  // Captures the pointer by value, so the slot shares ownership, and both managers receive this
  // one object with its one list of endpoints.
  registerGatewayPairedFactory([paired](const gatewayPairedStart&) -> Result<std::shared_ptr<gatewayPairedRuntime>> {
    return std::shared_ptr<gatewayPairedRuntime>(paired);
  });

  {
    // Without the identity nothing is journaled or served.
    GatewayManager manager(section, options);
    // The identity is recorded ahead of the first save and the routes, so this error makes the
    // start drop its new record and return before any listener is opened.
    runner->Answer(kIdentityMarker, {"", Error::New("Ambiguous gateway interface Ethernet 2")});
    Error err = manager.Start("Velora VPN", "10.8.0.2");
    EXPECT_NE(err.message().find("Ambiguous gateway interface"), std::string::npos) << err.message();
    EXPECT_FALSE(manager.IsActive());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "paired.json"));
    EXPECT_TRUE(paired->listened.empty());
  }

  // A fresh runner keeps the failing answer of the first start out of the second. It reaches the
  // manager only through `options`, so it must be set there before the manager is constructed.
  runner = std::make_shared<gatewaytest::ScriptRunner>();
  runner->Answer(kIdentityMarker, {R"({"boot_id":"638400000000000000","interfaces":[{"name":"Velora VPN","index":7},)"
                                   R"({"name":"Ethernet 2","index":3}],"nat_mode":"routes-only"})",
                                   Error()});
  runner->Answer("ConvertTo-Json -InputObject @($rows)", {"[]", Error()});
  options.runner = runner;
  GatewayManager manager(section, options);
  ASSERT_FALSE(manager.Start("Velora VPN", "10.8.0.2")) << "paired mode runs on Windows";
  EXPECT_TRUE(manager.IsActive());
  // Exactly one entry, on the tunnel's index 7. As the list is shared with the first start, it
  // also shows that the failed one never listened.
  EXPECT_EQ(paired->listened, std::vector<std::string>{"tcp4 10.8.0.2 5000 7"});
  std::optional<gatewayState> journal = manager.journal();
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->version, 2);
  EXPECT_EQ(journal->recorded_phase, "active");
  EXPECT_EQ(journal->forwarding_before, "0");
  Result<windowsGatewayState> record = windowsGatewayRecord(*journal);
  // The record is read through `record->` from here on, which needs a successful result, so a
  // failure must end the test; the size check below guards the two indexed reads likewise.
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->nat_mode, kWindowsNATRoutesOnly);
  ASSERT_EQ(record->interfaces.size(), 2u);
  // The order is that of the canned answer, tunnel first and LAN second.
  EXPECT_EQ(record->interfaces[0].index, 7);
  EXPECT_EQ(record->interfaces[1].index, 3);
  EXPECT_EQ(journal->routes.at("10.8.0.0/24"), "created");
  EXPECT_EQ(runner->count("New-NetNat"), 0u) << "a paired gateway owns no NAT";

  ASSERT_FALSE(manager.Stop());
  EXPECT_TRUE(paired->closed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "paired.json"));
  // Later tests in the same process would otherwise find this factory and its closed object.
  registerGatewayPairedFactory(nullptr);
}

}  // namespace
}  // namespace velora
