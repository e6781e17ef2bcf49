// LAN pairing joined to the connection, end to end in namespaces (visitor, the link that
// stands for the tunnel, paired gateway, LAN host): the gateway manager starts the paired
// gateway the program registered, the heartbeat's acknowledgements lease its route, and
// the visitor made by the advanced session's factory reaches the LAN service through it;
// without acknowledgements the lease lapses and the LAN connection closes; both stops
// leave neither routes, journals nor listeners behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/managed/lanpair/identity.h"
#include "desktop/managed/lanpair/lan_pair_test_util.h"
#include "desktop/managed/lanpair/lan_pairing_program.h"
#include "desktop/managed/lanpair/dial.h"
#include "desktop/managed/lanpair/sockets.h"
#include "desktop/managed/lanpair/visitor_service.h"
#include "desktop/network/gateway/gateway_heartbeat.h"
#include "desktop/network/gateway/gateway_heartbeat_test_util.h"
#include "desktop/network/gateway/gateway_manager.h"
#include "desktop/tunnel/session/lan_pair_visitor_factory.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using lanpairtest::Echo;
using lanpairtest::EchoServer;
using lanpairtest::Link;
using testsupport::NetNs;

constexpr uint16_t kLocalPort = 18090;
constexpr const char* kRoute = "33333333333333333333333333333333";

class LanPairSessionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    visitor_ns_ = NetNs::Create("lsv").value();
    gateway_ns_ = NetNs::Create("lsg").value();
    lan_ns_ = NetNs::Create("lsl").value();
    tag_ = std::to_string(::getpid() % 100000);
    // Host addresses alone, as on a point-to-point tunnel: the visitor's host route and
    // the gateway's return route are the only routes across it.
    Link(*visitor_ns_, "10.8.0.1/32", *gateway_ns_, "10.8.0.2/32", "lst" + tag_);
    Link(*gateway_ns_, "192.168.51.1/24", *lan_ns_, "192.168.51.10/24", "lsn" + tag_);
    ASSERT_FALSE(lan_ns_->RunInside([&] {
      echo_.listener = *ListenLANPair("tcp4", *netaddr::ParseIPAddr("192.168.51.10"), 8080);
      ::fcntl(echo_.listener, F_SETFL, 0);
    }));
    echo_.Start();
    visitor_key_ = *lanPairPublicKeyText(dir_ / "visitor");
  }

  void TearDown() override {
    registerLANPairing("");
    registerGatewayPairedFactory(nullptr);
    registerAdvancedLANPairVisitor(nullptr);
  }

  Config GatewayProfile() {
    Config c = gatewaytest::RegisteredDevice();
    GatewayConfig& g = c.Gateway;
    g.Enabled = true;
    g.ID = "paired";
    g.Mode = "paired_services";
    g.LANInterface = "lsn" + tag_ + "a";
    g.PublishedCIDRs = {"192.168.51.0/24"};
    g.AllowedSources = {"10.8.0.0/24"};
    g.ServiceGrants = {{"192.168.51.10", "tcp", 8080}};
    g.Pairing = GatewayPairingConfig{5000, {visitor_key_}};
    g.StateFile = dir_ / "gateway/paired.json";
    g.ControlURL = "https://control.example.test";
    return c;
  }

  // A heartbeat tick against the control double, acknowledging the one route with the
  // shortest interval (leases of 3 x 2 s).
  void Acknowledge(GatewayManager& manager) {
    control_.listed = nlohmann::json::array({gatewaytest::View(kRoute, "192.168.51.0/24", true, ("lsn" + tag_ + "a").c_str())});
    control_.acknowledged = nlohmann::json::array({gatewaytest::Eligible(control_.listed[0])});
    control_.interval = 2;
    control_.lease = 6;
    gatewayHeartbeatDeps deps;
    deps.transport = control_.transport();
    deps.paired = manager.pairedGateway();
    ASSERT_NE(deps.paired, nullptr);
    auto session = gatewayHeartbeatSession::Create(GatewayProfile(), std::string(64, 'c'), deps);
    ASSERT_TRUE(session.ok()) << session.error().message();
    Result<std::chrono::seconds> next = gateway_ns_->CallInside<std::chrono::seconds>(
        [&] { return (*session)->tick(Context::Background()); });
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->count(), 2);
  }

  int ConnectForward() {
    int fd = -1;
    EXPECT_FALSE(visitor_ns_->RunInside([&] { EXPECT_EQ(lanpairtest::ConnectLoopback(SOCK_STREAM, kLocalPort, &fd), 0); }));
    return fd;
  }

  static std::string Output(const NetNs& ns, const std::vector<std::string>& argv) {
    std::string out;
    (void)ns.Exec(argv, &out);
    return out;
  }
  std::string InVisitor(const std::vector<std::string>& argv) { return Output(*visitor_ns_, argv); }
  std::string InGateway(const std::vector<std::string>& argv) { return Output(*gateway_ns_, argv); }

  testsupport::TempDir dir_{"lan-pair-session"};
  std::string tag_;
  std::unique_ptr<NetNs> visitor_ns_, gateway_ns_, lan_ns_;
  EchoServer echo_;
  std::string visitor_key_;
  gatewaytest::FakeGatewayControl control_;
};

TEST_F(LanPairSessionNetns, VisitorReachesTheLanThroughALeasedPairedGatewayAndStopsLeaveNothing) {
  // The program's registration, with the gateway's own identity.
  registerLANPairing(dir_ / "gateway-data");
  gatewayManagerOptions options;
  options.forwarding_lock_path = dir_ / "forwarding/forwarding.lock";
  GatewayManager manager(GatewayProfile().Gateway, options);
  ASSERT_FALSE(gateway_ns_->RunInside([&] {
    Error err = manager.Start("lst" + tag_ + "b", "10.8.0.2");
    ASSERT_FALSE(err) << err.message();
  }));
  ASSERT_TRUE(manager.IsActive());
  ASSERT_TRUE(manager.journal().has_value());
  EXPECT_EQ(manager.journal()->recorded_phase, "active");
  EXPECT_NE(InGateway({"ip", "-4", "route", "show", "10.8.0.0/24"}), "") << "the return route to the visitors";

  // The visitor as the advanced session makes it, with its own identity and journal.
  lanPairVisitorServiceOptions visitor_options;
  visitor_options.data_dir = dir_ / "visitor";
  visitor_options.route_journal = dir_ / "visitor-state/visitor-route.json";
  visitor_options.serverAddress = [](const SstpConnSession&) { return std::string("203.0.113.7"); };
  registerAdvancedLANPairVisitor([&](const Config& config) -> std::shared_ptr<AdvancedManagedService> {
    return std::make_shared<lanPairVisitorService>(*config.LANPairVisitor, visitor_options);
  });
  Config visitor_profile = DefaultConfig();
  visitor_profile.LANPairVisitor = LANPairVisitorConfig{
      true, "10.8.0.2:5000", *lanPairPublicKeyText(dir_ / "gateway-data"),
      {{"tcp", kLocalPort, "192.168.51.10:8080"}}};
  std::shared_ptr<AdvancedManagedService> visitor = NewAdvancedLANPairVisitor(visitor_profile);
  ASSERT_NE(visitor, nullptr);
  const Ctx session_done = Context::WithCancel(Context::Background());
  ASSERT_FALSE(visitor_ns_->RunInside([&] {
    ASSERT_FALSE(visitor->Recover());
    Error err = visitor->Start({"lst" + tag_ + "a", "10.8.0.1", "", SstpConnSession{}, session_done, nullptr});
    ASSERT_FALSE(err) << err.message();
  }));
  EXPECT_NE(InVisitor({"ip", "-4", "route", "show", "10.8.0.2/32"}), "") << "the host route to the gateway";

  // Before any acknowledgement the gateway has no approval: the relay is denied.
  char byte;
  const int denied = ConnectForward();
  EXPECT_LE(::recv(denied, &byte, 1, 0), 0);
  ::close(denied);

  Acknowledge(manager);
  const int fd = ConnectForward();
  EXPECT_EQ(Echo(fd, "through the paired gateway"), "through the paired gateway");
  const int ended_before = echo_.ended.load();
  // No acknowledgement follows: the lease lapses after 3 x 2 s and the LAN side closes.
  const auto start = Clock::now();
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  EXPECT_LT(Clock::now() - start, 8s);
  for (int i = 0; i < 100 && echo_.ended.load() == ended_before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(echo_.ended.load(), ended_before + 1);
  ::close(fd);

  // The visitor's stop withdraws its host route and journal; the gateway's stop removes
  // its journal and listener.
  ASSERT_FALSE(visitor_ns_->RunInside([&] { EXPECT_FALSE(visitor->Stop()); }));
  EXPECT_FALSE(visitor->Active());
  EXPECT_EQ(InVisitor({"ip", "-4", "route", "show", "10.8.0.2/32"}), "");
  EXPECT_FALSE(std::filesystem::exists(testsupport::Utf8Path(visitor_options.route_journal)));
  ASSERT_FALSE(gateway_ns_->RunInside([&] { EXPECT_FALSE(manager.Stop()); }));
  EXPECT_FALSE(manager.IsActive());
  EXPECT_EQ(manager.pairedGateway(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(testsupport::Utf8Path(GatewayProfile().Gateway.StateFile)));
  std::string listening;
  (void)gateway_ns_->Exec({"ss", "-Htln", "sport = :5000"}, &listening);
  EXPECT_EQ(listening, "");
  EXPECT_EQ(InGateway({"ip", "-4", "route", "show", "10.8.0.0/24"}), "");
}

}  // namespace
}  // namespace velora
