// The managed full tunnel of the real client when no grant comes in time: the test peer
// in one namespace, the client with its route-sync session and the control double
// (which answers too late) in the other, the grant wait shortened through the advanced
// session. The wait closes the TLS connection and the set-up gives the routes, the
// resolver file and the state folder back exactly as they were.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/network/physical/physical_inventory.h"
#include "desktop/tunnel/session/advanced_session.h"
#include "desktop/tunnel/session/wired_client.h"
#include "testpeer/test_certificate.h"
#include "testpeer/test_peer.h"
#include "testsupport/control_route_grants.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state folder of this process (read once per process, so one for every test).
const testsupport::TempDir& ProgramData() {
  static testsupport::TempDir* dir = [] {
    auto* made = new testsupport::TempDir("full-tunnel-state");
    ::setenv("ProgramData", made->str().c_str(), 1);
    return made;
  }();
  return *dir;
}

std::vector<std::string> StateFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ProgramData().str(), ec)) {
    if (entry.is_regular_file() && entry.path().extension() != ".mutex") out.push_back(entry.path().string());
  }
  return out;
}

class FullTunnelWaitNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and network namespaces";
    (void)ProgramData();
    auto pair = testsupport::VethPair::Create("ftwait", "10.79.0.1", "10.79.0.2");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    veth_ = std::make_unique<testsupport::VethPair>(std::move(*pair));
    ASSERT_TRUE(veth_->b->Exec({"ip", "route", "add", "default", "via", veth_->a_addr}).ok());
    std::ofstream(resolver_) << kResolver;
    savedResolver_ = ResolverConfigPath();
    SetResolverConfigPath(resolver_);
    cert_ = dir_ / "server.pem";
    ASSERT_TRUE(testpeer::WriteSelfSignedCertificate(veth_->a_addr, cert_, dir_ / "server.key").ok());
  }

  void TearDown() override {
    if (wired_.client) (void)wired_.client->Disconnect();
    if (runner_.joinable()) runner_.join();
    if (peer_) peer_->Stop();
    control_.reset();
    if (veth_) SetResolverConfigPath(savedResolver_);
  }

  // The peer, the slow control double and the wired client with its grant wait
  // shortened; the client is not yet connected.
  void Prepare() {
    testpeer::TestPeerOptions peer;
    peer.cert_file = cert_;
    peer.key_file = dir_ / "server.key";
    peer.listen_address = veth_->a_addr;
    peer.username = std::string("device_") + kDevice;
    peer.password = "s3cret-pass";
    peer.tun_name = "ftwait-p";
    peer.mtu = 1400;
    auto started = veth_->a->CallInside<std::unique_ptr<testpeer::TestPeer>>(
        [&]() -> Result<std::unique_ptr<testpeer::TestPeer>> { return testpeer::TestPeer::Start(peer); });
    ASSERT_TRUE(started.ok()) << started.error().message();
    peer_ = std::move(*started);

    ASSERT_TRUE(veth_->b->RunInside([&] { control_ = std::make_unique<testsupport::HttpsServiceDouble>(pki_); }).ok());
    grants_ = std::make_unique<testsupport::ControlRouteGrants>(
        *control_, testsupport::ControlRouteGrants::Device{"a1", kDevice, peer.username, peer.password, "10.0.0.2"},
        [] { return std::string(64, 'a'); });
    grants_->SetAnswerDelay(4s);  // far beyond the shortened wait
    { std::ofstream(dir_ / "trust.pem") << FileText(cert_) << FileText(pki_.ca_file()); }

    auto config = std::make_shared<Config>(DefaultConfig());
    config->ServerHost = veth_->a_addr;
    config->ServerPort = peer_->port();
    config->Username = peer.username;
    config->Password = peer.password;
    config->VerifyCert = true;
    config->CACertFile = dir_ / "trust.pem";
    config->DeviceID = kDevice;
    config->AccountID = "a1";
    config->TunInterface = "ftwait-c";
    config->MTU = 1400;
    config->Timeout = 10;
    config->SetDefaultRoute = true;
    config->UserspaceRouting = false;
    config->ManageIPv6 = false;
    config->ProtectLocalNetwork = false;
    config->DNS = {"10.0.0.1"};
    config->OverrideServerDNS = true;
    config->MaxReconnectTries = 1;
    config->LogLevel = "debug";
    config->RouteSync.Enabled = true;
    config->RouteSync.ControlURL = control_->base_url();
    config->RouteSync.StateFile = dir_ / "routes.json";

    tableBefore_ = Table();
    WiredClientOptions options;
    options.log_sink = [this](TunnelLogLevel, std::string_view category, const std::string& message) {
      std::lock_guard<std::mutex> lock(linesMu_);
      lines_ += std::string(category) + " " + message + "\n";
    };
    options.translate = [](std::string_view key) { return std::string(key); };
    auto log = std::make_shared<TunnelLog>(options.log_sink, TunnelLogLevel::kDebug, options.translate);
    advanced_ = std::make_shared<AdvancedSession>(config, log);
    advanced_->fullTunnelLimits.firstGrant = 1500ms;
    options.hooks.managed = advanced_;
    wired_ = NewWiredClient(config, std::move(options));
    advanced_->Attach(wired_.client);
    advanced_->AttachNetwork(wired_.network);
  }

  // Connects (awaiting the network set-up) on a thread of the client's namespace, from
  // which every task of the client starts.
  void Connect() {
    ASSERT_TRUE(veth_->b->RunInside([&] {
      runner_ = std::thread([this] {
        connected_ = wired_.client->connectAndAwaitNetwork(Context::Background());
        done_ = true;
      });
    }).ok());
  }

  // Whether the connect ended within `limit` (its outcome is then in connected_).
  bool AwaitConnect(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);  // the connect's end
    if (!done_) return false;
    runner_.join();
    return true;
  }

  std::string Lines() {
    std::lock_guard<std::mutex> lock(linesMu_);
    return lines_;
  }

  // Everything the connection touched is as it was before it.
  void ExpectNothingLeft() {
    EXPECT_EQ(Table(), tableBefore_);
    EXPECT_EQ(FileText(resolver_), kResolver);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "routes.json"));
    EXPECT_EQ(StateFiles(), std::vector<std::string>{}) << Lines();
  }

  std::string Table() const {
    std::string out;
    (void)veth_->b->Exec({"ip", "-4", "route", "show", "table", "all"}, &out);
    return out;
  }

  static constexpr const char* kResolver = "# uplink\nnameserver 10.79.0.1\n";
  static constexpr const char* kDevice = "00112233445566778899aabbccddeeff";
  testsupport::TempDir dir_{"full-tunnel-wait"};
  const std::string resolver_ = dir_ / "resolv.conf";
  std::string savedResolver_;
  std::string cert_;
  std::unique_ptr<testsupport::VethPair> veth_;
  std::unique_ptr<testpeer::TestPeer> peer_;
  WiredClient wired_;
  std::shared_ptr<AdvancedSession> advanced_;
  std::thread runner_;
  tunneltest::TestPki pki_;
  // The double's server thread answers through the grants: it goes first.
  std::unique_ptr<testsupport::ControlRouteGrants> grants_;
  std::unique_ptr<testsupport::HttpsServiceDouble> control_;
  std::string tableBefore_;
  Error connected_;
  std::atomic<bool> done_{false};
  std::mutex linesMu_;
  std::string lines_;
};

TEST_F(FullTunnelWaitNetns, NoGrantInTimeClosesTheConnectionAndGivesEverythingBack) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(AwaitConnect(30s)) << Lines();
  EXPECT_NE(connected_.message().find("timed out waiting for a verified full-tunnel route grant"), std::string::npos)
      << connected_.message() << "\n" << Lines();
  // It was prepared (bypass and DNS path) before it waited.
  EXPECT_NE(Lines().find("stage=advanced_prepare"), std::string::npos) << Lines();
  EXPECT_EQ(grants_->granted(), 0u);
  ExpectNothingLeft();
}

TEST_F(FullTunnelWaitNetns, DisconnectDuringTheGrantWaitEndsItAndGivesEverythingBack) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  advanced_->fullTunnelLimits.firstGrant = 20s;
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto waiting = [&] { return Lines().find("stage=dns_proxy_start") != std::string::npos ||
                              Lines().find("stage=advanced_prepare") != std::string::npos; };
  const auto prepared = std::chrono::steady_clock::now() + 20s;
  while (!waiting() && std::chrono::steady_clock::now() < prepared) std::this_thread::sleep_for(20ms);  // the set-up
  ASSERT_TRUE(waiting()) << Lines();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(wired_.client->Disconnect()) << Lines();
  ASSERT_TRUE(AwaitConnect(20s)) << Lines();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(connected_) << "the disconnect ended the wait";
  ExpectNothingLeft();
}

}  // namespace
}  // namespace velora
