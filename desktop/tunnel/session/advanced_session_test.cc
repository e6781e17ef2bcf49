// The advanced session with route sync against the control double, over a route manager
// whose OS commands go to an in-memory route table (the real table is covered by the
// route-sync namespace test and the end-to-end test).
#include "desktop/tunnel/session/advanced_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_test_util.h"
#include "internal/netio/io_errors.h"
#include "testsupport/control_route_grants.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

// Both the grants double and the client configuration build their user name as "device_" plus this
// value, so the two sides agree on the device only while they share this constant.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
constexpr const char* kTun = "tunA";

// Fixture that wires an AdvancedSession to a control service on loopback and to a fake route
// table. The session reaches both through its std::function seams, so a test drives a connection
// by hand: PrepareAdvancedManagers, Begin, StartAdvancedNetwork, then Cancel and
// StopAdvancedNetwork.
class AdvancedSessionTest : public ::testing::Test {
 protected:
  // The initialiser list passes pki_ to service_ and service_ to grants_. Members are constructed
  // in declaration order, so pki_, service_ and grants_ must stay declared in that order below.
  AdvancedSessionTest()
      : service_(pki_),
        grants_(service_, {"a1", kDevice, std::string("device_") + kDevice, "secret", "10.200.0.2"},
                [] { return std::string(64, 'b'); }) {
    grants_.SetValidFor(2);
    grants_.SetRoutes({{"lan:1", "lan", "a1", "10.9.0.0/24"}}, std::string(64, '1'));
    config_ = std::make_shared<Config>();
    config_->DeviceID = kDevice;
    config_->AccountID = "a1";
    config_->Username = std::string("device_") + kDevice;
    config_->Password = "secret";
    config_->VerifyCert = true;
    // VerifyCert stays on, so the service's certificate has to check out against the CA file of
    // the same pki_ that service_ was built from.
    config_->CACertFile = pki_.ca_file();
    config_->ServerHost = "vpn.example.test";
    config_->LocalIP = "10.200.0.2";
    journal_ = testsupport::PathUtf8(dir_.path() / "routes" / "device.json");
    config_->RouteSync = {true, "https://localhost:" + std::to_string(service_.port()), journal_};
  }

  // Builds a session over the shared config_ pointer, so a test that changes config_ does so
  // before calling this. The seams capture the fixture, which therefore has to outlive the
  // session.
  std::shared_ptr<AdvancedSession> MakeSession() {
    auto s = std::make_shared<AdvancedSession>(config_, std::make_shared<TunnelLog>(nullptr, TunnelLogLevel::kDebug, nullptr));
    s->currentConn = [] { return SstpConnSession{}; };
    // Reads done_ under mu_ because StartAdvancedNetwork may run on another thread than Begin and
    // Cancel. The result is null before Begin and again after Cancel, which stands for no current
    // connection.
    s->sessionDone = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return done_;
    };
    // The 64-character string is the same one the grants_ callback returns in the constructor;
    // change both together.
    s->tunnelOf = [](const SstpConnSession&) -> Result<routeSyncTunnel> {
      return routeSyncTunnel{std::string(64, 'b'), "192.0.2.1:443", nullptr};
    };
    // Keeps name lookup off the network: localhost, the host of the route-sync URL, gives loopback
    // where service_ listens, and other names give the address that tunnelOf reports as the peer.
    s->resolve = [](const Ctx&, const std::string& host) -> Result<std::vector<netaddr::IPAddr>> {
      return std::vector<netaddr::IPAddr>{*ParseIP(host == "localhost" ? "127.0.0.1" : "192.0.2.1")};
    };
    // A retry delay of 100 ms lets many attempts fit in the five seconds that WaitRoutes allows.
    s->configureSession = [](routeSyncSession& session) { session.retryAfter = std::chrono::milliseconds(100); };
    // Each call makes a new manager but hands it the same runner_, so the fake route table
    // outlives a manager and shows whether routes were left behind by the previous connection.
    s->newManager = [this](const RouteSyncConfig& section, const std::string& device) {
      auto m = std::make_shared<RouteSyncManager>(section, device);
      m->platform = "linux";
      m->runner = runner_;
      m->privileged = [] { return true; };
      // The interface carries the same name as Start() passes and the same address as
      // config_->LocalIP, here written as a /32.
      m->interfaces = []() -> Result<std::vector<routeSyncInterface>> {
        return std::vector<routeSyncInterface>{{kTun, 5, true, {"10.200.0.2/32"}}};
      };
      m->bootID = [this](const Ctx&) -> Result<std::string> {
        // Lets a test hold the manager in the middle of its start; unset, the boot ID comes back
        // at once.
        if (boot_gate_) boot_gate_();
        return std::string("boot-1");
      };
      return m;
    };
    return s;
  }
  // Starts a new session signal. An earlier signal is cancelled before it is replaced, so work
  // still waiting on the old one is released.
  void Begin() {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) done_->Cancel();
    done_ = Context::WithCancel(Context::Background());
  }
  // Cancels before dropping the pointer: holders of the context see the cancellation, while a
  // later sessionDone call gets null.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) done_->Cancel();
    done_.reset();
  }
  // Polls up to 200 times at 25 ms, about five seconds, because routes are installed by the
  // route-sync thread after StartAdvancedNetwork has returned. The sets must be equal, so an extra
  // route fails the wait as well as a missing one.
  bool WaitRoutes(const std::set<std::string>& want) {
    for (int i = 0; i < 200; ++i) {
      if (runner_->routes() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Names the tunnel interface and supplies a callback that reports success, since a default Error
  // means no error.
  static AdvancedNetworkStart Start() { return {kTun, "", [] { return Error(); }}; }

  tunneltest::TestPki pki_;
  testsupport::HttpsServiceDouble service_;
  testsupport::ControlRouteGrants grants_;
  testsupport::TempDir dir_;
  std::string journal_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<routesynctest::FakeIpRunner> runner_ = std::make_shared<routesynctest::FakeIpRunner>(kTun);
  std::shared_ptr<PppLink> ppp_ = NewInertPppLink();
  std::function<void()> boot_gate_;
  std::mutex mu_;
  Ctx done_;
};

// Runs two full connections on one session. The first checks that the granted route appears and
// that disconnect empties the table, removes the journal and clears the cleanup flag; the second
// shows that stopping leaves the session usable.
TEST_F(AdvancedSessionTest, GrantedRoutesFollowTheSessionAndDisconnectLeavesNothing) {
  auto s = MakeSession();
  EXPECT_TRUE(s->ManagesNetwork());
  EXPECT_FALSE(s->WaitsForFullTunnelGrant());
  ASSERT_TRUE(s->PrepareAdvancedManagers().ok());
  Begin();
  Error err = s->StartAdvancedNetwork(*ppp_, Start());
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(WaitRoutes({"10.9.0.0/24"}));
  EXPECT_TRUE(s->HasAdvancedCleanup());
  Cancel();  // the client cancels the managed session at disconnect
  ASSERT_TRUE(s->StopAdvancedNetwork().ok());
  EXPECT_TRUE(runner_->routes().empty());
  // The journal must be gone along with the routes, otherwise the next connect would find state to
  // recover.
  EXPECT_FALSE(std::filesystem::exists(journal_));
  EXPECT_FALSE(s->HasAdvancedCleanup());
  // The next connection builds a fresh manager and starts again.
  ASSERT_TRUE(s->PrepareAdvancedManagers().ok());
  Begin();
  ASSERT_TRUE(s->StartAdvancedNetwork(*ppp_, Start()).ok());
  ASSERT_TRUE(WaitRoutes({"10.9.0.0/24"}));
  Cancel();
  ASSERT_TRUE(s->StopAdvancedNetwork().ok());
  EXPECT_TRUE(runner_->routes().empty());
}

// Cancels the session while the route manager is still starting. A two-flag handshake makes the
// timing certain: `entered` tells the test that the start has reached the boot ID query, and
// `released` lets it go on after the cancel.
TEST_F(AdvancedSessionTest, DisconnectDuringPreparationReturnsClosing) {
  auto s = MakeSession();
  ASSERT_TRUE(s->PrepareAdvancedManagers().ok());
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false;
  bool released = false;
  boot_gate_ = [&] {
    std::unique_lock<std::mutex> lock(gate_mu);
    entered = true;
    gate_cv.notify_all();
    // The wait gives up gate_mu while it blocks, which is what allows the test thread to see
    // `entered` and later set `released`.
    gate_cv.wait(lock, [&] { return released; });
  };
  Begin();
  Error result;
  std::thread setup([&] { result = s->StartAdvancedNetwork(*ppp_, Start()); });
  {
    std::unique_lock<std::mutex> lock(gate_mu);
    // Without this wait, Cancel could run before the start had read the session signal, and the
    // test would cover the case of no connection instead.
    gate_cv.wait(lock, [&] { return entered; });
  }
  Cancel();  // disconnect while the route manager starts
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    released = true;
    boot_gate_ = nullptr;
  }
  gate_cv.notify_all();
  setup.join();
  // A start overtaken by a disconnect must report the closing error and not some general failure,
  // and the stop after it must still leave neither route nor journal.
  EXPECT_TRUE(result.Is(kErrConnClosing)) << result.message();
  ASSERT_TRUE(s->StopAdvancedNetwork().ok());
  EXPECT_TRUE(runner_->routes().empty());
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

TEST_F(AdvancedSessionTest, NoSessionSignalAndLaterServicesNotConfigured) {
  auto s = MakeSession();
  ASSERT_TRUE(s->PrepareAdvancedManagers().ok());
  // Begin was not called, so sessionDone returns null and the start is refused although the
  // managers are prepared.
  EXPECT_TRUE(s->StartAdvancedNetwork(*ppp_, Start()).Is(kErrConnClosing));  // no connection began
  ASSERT_TRUE(s->StopAdvancedNetwork().ok());

  // With route sync disabled and its journal path empty, the next session has nothing to manage,
  // and preparing it still succeeds.
  config_->RouteSync.Enabled = false;
  config_->RouteSync.StateFile.clear();
  auto plain = MakeSession();
  EXPECT_FALSE(plain->ManagesNetwork());
  EXPECT_TRUE(plain->PrepareAdvancedManagers().ok());
  // A gateway journal alone (recovered at each connect) leaves the connection unmanaged;
  // an enabled gateway manages it.
  config_->Gateway.StateFile = testsupport::PathUtf8(dir_.path() / "gateway" / "gw.json");
  auto recovered = MakeSession();
  EXPECT_TRUE(recovered->PrepareAdvancedManagers().ok());
  EXPECT_FALSE(recovered->ManagesNetwork());
  EXPECT_FALSE(recovered->HasAdvancedCleanup());
  config_->Gateway.Enabled = true;
  auto gateway = MakeSession();
  EXPECT_TRUE(gateway->PrepareAdvancedManagers().ok());
  EXPECT_TRUE(gateway->ManagesNetwork());
  EXPECT_FALSE(gateway->HasAdvancedCleanup());
}

// The user's local stop of LAN sharing: refused for a gateway that is not protected,
// which then still starts with the next connection; for a protected one, later
// connections of the client start neither the gateway nor its heartbeat (route sync,
// which a gateway excludes, is off).
TEST_F(AdvancedSessionTest, LocalLANStopKeepsTheGatewayOffForLaterConnections) {
  testsupport::ScopedEnv program_data("ProgramData", testsupport::PathUtf8(dir_.path() / "programdata"));
  config_->RouteSync = {};
  config_->Gateway.Enabled = true;
  config_->Gateway.LANInterface = "lan-missing0";  // a gateway start fails at the interface check
  config_->Gateway.PublishedCIDRs = {"192.168.77.0/24"};
  config_->Gateway.AllowedSources = {"10.8.0.0/24"};
  config_->Gateway.StateFile = testsupport::PathUtf8(dir_.path() / "gateway" / "gw.json");
  struct Case {
    std::string mode;
    std::vector<GatewayServiceGrant> grants;
    std::string stop_error;
  };
  const std::vector<Case> cases = {
      {"nat", {}, "the VPN session has no enabled protected LAN gateway"},
      {"routed", {}, "the VPN session has no enabled protected LAN gateway"},
      {"nat_services", {{"192.168.77.10", "tcp", 80}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    config_->Gateway.Mode = c.mode;
    config_->Gateway.ServiceGrants = c.grants;
    auto s = MakeSession();
    ASSERT_TRUE(s->PrepareAdvancedManagers().ok());
    Begin();
    // The failure is the evidence here: the LAN interface does not exist, so an error shows that a
    // gateway start was attempted.
    EXPECT_FALSE(s->StartAdvancedNetwork(*ppp_, Start()).ok()) << "the gateway starts with the connection";
    Cancel();
    ASSERT_TRUE(s->StopAdvancedNetwork().ok());

    EXPECT_EQ(s->StopLocalLANGateway().message(), c.stop_error);
    ASSERT_TRUE(s->PrepareAdvancedManagers().ok());
    Begin();
    // The same probe after the stop. Success means the gateway was skipped, because an attempt
    // would fail again on the missing interface; for the two refused modes the failure must
    // return.
    Error again = s->StartAdvancedNetwork(*ppp_, Start());
    if (c.stop_error.empty()) {
      ASSERT_TRUE(again.ok()) << again.message();
      EXPECT_TRUE(s->StopLocalLANGateway().ok()) << "a second stop has nothing left to undo";
    } else {
      EXPECT_FALSE(again.ok());
    }
    Cancel();
    // StopAdvancedNetwork has to succeed after a failed start too, and leave nothing to clean up
    // in any of the modes.
    ASSERT_TRUE(s->StopAdvancedNetwork().ok());
    EXPECT_FALSE(s->HasAdvancedCleanup());
  }
}

}  // namespace
}  // namespace velora
