// The manager in the mode "paired_services" with a stand-in paired gateway: what a start
// needs and leaves, which tunnel packets reach the paired gateway, and the reset window
// that the packet path serves while a local stop waits.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/foundation/lan_pair_config.h"
#include "desktop/network/gateway/gateway_fake_runner.h"
#include "desktop/network/gateway/gateway_manager.h"
#include "desktop/network/gateway/gateway_test_packets.h"
#include "internal/lanpair/keys.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

using gatewaytest::Bytes;
using gatewaytest::Tcp;
using gatewaytest::V4;

// Builds the key from a fixed seed of 32 bytes, each 5, so the configured visitor is the same in
// every run.
std::string VisitorKey() {
  return formatLANPairPublicKey(lanpair::PublicKeyOf(*lanpair::PrivateKeyFromSeed(std::vector<uint8_t>(32, 5))));
}

// Plays the reset window that abortTransports hands to a stopping manager. It keeps a copy of each
// packet offered, lets it out through the tunnel writer it was given, and turns the waiting into a
// hook, so that one thread can both stop the manager and act inside the window.
struct StandInResets : gatewayPairedResets {
  std::function<void()> during_wait;
  std::vector<Bytes> written;
  std::pair<bool, Error> write(std::span<const uint8_t> packet,
                               const std::function<Error(std::span<const uint8_t>)>& write_tunnel) override {
    written.emplace_back(packet.begin(), packet.end());
    return {true, write_tunnel(packet)};
  }
  void wait() override {
    // StopPairedLocked gets here with `mu_` released, so the hook may call back into the same
    // manager. Were the lock still held, the hook's writeServiceReply could not reach the window.
    if (during_wait) during_wait();
  }
};

// Replaces the real listeners and admission by records: each endpoint becomes a string "network
// address port index", and each admission question leaves its reply flag in `asked`. The answer to
// all questions is the single switch `allow`, which a test may flip between packets.
struct StandInPaired : gatewayPairedRuntime {
  std::vector<std::string> listened;
  std::vector<bool> asked;  // the reply flag of each admission question
  bool allow = true, closed = false;
  std::shared_ptr<StandInResets> resets = std::make_shared<StandInResets>();
  Error listen(const std::string& network, const std::string& address, uint16_t port, uint32_t index) override {
    listened.push_back(network + " " + address + " " + std::to_string(port) + " " + std::to_string(index));
    return {};
  }
  bool allowsPacket(std::span<const uint8_t>, bool reply) override {
    asked.push_back(reply);
    return allow;
  }
  std::map<std::string, bool> directRoutes(const Ctx&) override { return {}; }
  // There is no feed to return a reference to, so a manager path that asked for one would end the
  // test process at once.
  LANPairLeaseFeed& leases() override { std::abort(); }
  // The window is never null here, so a stop with reset always has something to wait for.
  std::shared_ptr<gatewayPairedResets> abortTransports() override { return resets; }
  void close() override { closed = true; }
};

// Supplies a section that starts as it stands, a manager with canned system answers, and a factory
// that hands out the one `paired_` object. Tests spoil a single part of this, so a failure points
// at that part. The lambdas hold `this`, and the managers made from them must not outlive the
// fixture.
class GatewayManagerPairedTest : public ::testing::Test {
 protected:
  // The factory slot is process-wide and the registered lambda points into this fixture, so it has
  // to go before the fixture does.
  void TearDown() override { registerGatewayPairedFactory(nullptr); }

  GatewayConfig Section() {
    GatewayConfig c;
    c.Enabled = true;
    c.Mode = "paired_services";
    c.LANInterface = "eth1";
    c.PublishedCIDRs = {"192.168.50.0/24"};
    // Only an IPv4 source is listed, which decides the address families the gateway listens on.
    c.AllowedSources = {"10.8.0.0/24"};
    c.ServiceGrants = {{"192.168.50.10", "tcp", 8080}};
    c.Pairing = GatewayPairingConfig{5000, {VisitorKey()}};
    c.StateFile = dir_ / "paired.json";
    c.ControlURL = "https://control.example.test";
    return c;
  }
  gatewayManagerOptions Options() {
    gatewayManagerOptions o;
    o.runner = runner_;
    o.inspect = [](const gatewaySpec&) { return Error(); };
    // Index 0 means "not found" to StartPairedLocked, so a name such as "eth9" stops the start
    // before any route is asked for.
    o.interface_index = [](const std::string& name) { return name == "eth1" ? 7u : name == "tun0" ? 9u : 0u; };
    // `direct_` is read at the time of the question, so a test can change it after the options are
    // built. Index 7 is "eth1", the LAN side; a question about the tunnel's index 9 would be
    // denied.
    o.service_route = [this](uint32_t index, const netaddr::IPAddr&) { return index == 7 && direct_; };
    o.forwarding_lock_path = dir_ / "forwarding.lock";
    return o;
  }
  void Register() {
    registerGatewayPairedFactory([this](const gatewayPairedStart& start) -> Result<std::shared_ptr<gatewayPairedRuntime>> {
      // Counting the calls shows whether a start got past its checks, as the factory is asked only
      // after them.
      ++built_;
      EXPECT_EQ(start.lan_index, 7u);
      return std::shared_ptr<gatewayPairedRuntime>(paired_);
    });
  }
  bool JournalPresent() { return std::filesystem::exists(testsupport::Utf8Path(dir_ / "paired.json")); }

  testsupport::TempDir dir_{"gateway-paired"};
  std::shared_ptr<gatewaytest::FakeRunner> runner_ = [] {
    auto r = std::make_shared<gatewaytest::FakeRunner>();
    r->Answer("ip -j", {"[]", {}});
    return r;
  }();
  std::shared_ptr<StandInPaired> paired_ = std::make_shared<StandInPaired>();
  bool direct_ = true;
  int built_ = 0;
};

// Covers the starts that end before a gateway is built. The first two rows return no error and yet
// serve nothing; the other three fail with an exact message. Whatever the row, no runtime is built
// and no journal file is left behind.
TEST_F(GatewayManagerPairedTest, StartTable) {
  struct Case {
    const char* name;
    std::function<void(GatewayConfig&)> edit;
    bool registered, direct;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no grants: nothing served", [](GatewayConfig& c) { c.ServiceGrants.clear(); }, true, true, ""},
      {"no visitor keys: nothing served", [](GatewayConfig& c) { c.Pairing->VisitorPublicKeys.clear(); }, true, true,
       ""},
      {"program without pairing", [](GatewayConfig&) {}, false, true,
       "the paired LAN gateway is not available in this program"},
      {"service off the LAN", [](GatewayConfig&) {}, true, false,
       "paired LAN service 192.168.50.10 has no direct route through eth1"},
      {"unknown LAN interface", [](GatewayConfig& c) { c.LANInterface = "eth9"; }, true, true,
       "cannot identify the paired gateway LAN interface"},
  };
  for (const Case& c : cases) {
    // Empties the slot first, or the row "program without pairing" would still find the factory of
    // the row before it.
    registerGatewayPairedFactory(nullptr);
    if (c.registered) Register();
    direct_ = c.direct;
    built_ = 0;
    GatewayConfig section = Section();
    c.edit(section);
    GatewayManager manager(section, Options());
    Error err = manager.Start("tun0", "10.8.0.2");
    EXPECT_EQ(err.ok() ? "" : err.message(), c.error) << c.name;
    EXPECT_FALSE(manager.IsActive()) << c.name;
    EXPECT_EQ(manager.pairedGateway(), nullptr) << c.name;
    // The factory comes after the interface and route checks and before the journal, so a zero
    // here also places the refusal ahead of any change to the system.
    EXPECT_EQ(built_, 0) << c.name;
    EXPECT_FALSE(JournalPresent()) << c.name;
  }
}

// Follows one gateway from start to stop: the endpoint and journal, four packets with admission on
// and then off, and a stop whose hook sends a reset through the packet path.
TEST_F(GatewayManagerPairedTest, ServesThroughThePairedGatewayAndResetsOnALocalStop) {
  Register();
  GatewayManager manager(Section(), Options());
  // The tunnel has IPv6 too, but no visitor source is IPv6: only the IPv4 endpoint listens.
  ASSERT_FALSE(manager.Start("tun0", "10.8.0.2", "fd00::2"));
  EXPECT_TRUE(manager.IsActive());
  // The last number is the index of "tun0", 9, not the LAN's 7: the listener is tied to the tunnel
  // side.
  EXPECT_EQ(paired_->listened, std::vector<std::string>{"tcp4 10.8.0.2 5000 9"});
  ASSERT_TRUE(manager.journal().has_value());
  EXPECT_EQ(manager.journal()->recorded_phase, "active");
  EXPECT_EQ(manager.journal()->forwarding_before, "0");
  EXPECT_TRUE(JournalPresent());

  const Bytes inbound = V4("10.8.0.1", "10.8.0.2", 6, Tcp(40000, 5000, kTcpSyn));
  const Bytes reply = V4("10.8.0.2", "10.8.0.1", 6, Tcp(5000, 40000, kTcpSyn | kTcpAck));
  int writes = 0;
  auto write = [&] {
    ++writes;
    return Error();
  };
  // A refused inbound packet is dropped without an error, so this result looks the same in both
  // cases; only the `writes` counter tells a delivery from a drop.
  EXPECT_FALSE(manager.writeServicePacket(inbound, write, nullptr));
  EXPECT_EQ(manager.writeServiceReply(reply, write, nullptr).first, true);
  paired_->allow = false;
  EXPECT_FALSE(manager.writeServicePacket(inbound, write, nullptr));
  EXPECT_EQ(manager.writeServiceReply(reply, write, nullptr).first, false);
  // Two of the four calls got through, the inbound packet and the reply sent while `allow` was
  // true.
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(paired_->asked, (std::vector<bool>{false, true, false, true}));
  EXPECT_FALSE(manager.AllowsPacket(inbound)) << "never forwarded as a packet";

  // While the local stop waits for the reset window, the packet path reaches it.
  const Bytes reset = V4("10.8.0.2", "10.8.0.1", 6, Tcp(5000, 40000, kTcpRst));
  bool handled_during_wait = false;
  // At this point the manager has cleared `ready_` and `paired_` but still holds the window, so
  // the reply goes to the window's write and not to allowsPacket. That is why it passes although
  // `allow` is still false.
  paired_->resets->during_wait = [&] {
    EXPECT_FALSE(manager.IsActive());
    handled_during_wait = manager.writeServiceReply(reset, write, nullptr).first;
  };
  ASSERT_FALSE(manager.Stop(true));
  // Starts as false, so a stop that never waited would fail here too.
  EXPECT_TRUE(handled_during_wait);
  EXPECT_EQ(paired_->resets->written.size(), 1u);
  EXPECT_EQ(writes, 3);
  EXPECT_TRUE(paired_->closed);
  EXPECT_EQ(manager.pairedGateway(), nullptr);
  EXPECT_FALSE(JournalPresent());
  // After the window nothing more leaves.
  EXPECT_EQ(manager.writeServiceReply(reset, write, nullptr).first, false);
}

}  // namespace
}  // namespace velora
