// The route-sync session against the control double's grant endpoint over HTTPS with the
// test PKI, with a recording applier in place of the route manager.
#include "desktop/network/routesync/route_sync_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/network/physical/ip_text.h"
#include "testsupport/control_route_grants.h"

namespace velora {
namespace {

using testsupport::ControlRouteGrants;
using testsupport::GrantedRoute;

// Used both as the device ID and, after "device_", as the user name; the service double and the
// configuration must agree on it.
constexpr const char* kSessionDevice = "0123456789abcdef0123456789abcdef";

// Accepts each list and records it. The session thread calls Apply while the test thread waits or
// reads, so both sides take the mutex.
class RecordingApplier : public routeSyncApplier {
 public:
  Error Apply(const Ctx&, const std::vector<std::string>& prefixes) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(prefixes);
    current_ = prefixes;
    cv_.notify_all();
    return {};
  }
  // Waits until the installed set equals `want`.
  bool WaitFor(const std::vector<std::string>& want, std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    std::unique_lock<std::mutex> lock(mu_);
    // Requiring at least one call matters for an empty set, which would otherwise match before the
    // session had done anything. Only the latest set is compared, so one that is replaced quickly
    // can be missed.
    return cv_.wait_for(lock, limit, [&] { return !calls_.empty() && current_ == want; });
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> current_;
};

// Connects a session to the HTTPS double and keeps what its callbacks report. A test that calls
// Run must also call Join before its session goes out of scope, since the thread uses the session
// and this fixture.
class RouteSyncSessionTest : public ::testing::Test {
 protected:
  // The callback reads binding_ when the double asks for it, so a test can change the expected
  // binding while the session runs.
  RouteSyncSessionTest()
      : service_(pki_),
        grants_(service_, {"a1", kSessionDevice, std::string("device_") + kSessionDevice, "secret", "10.200.0.2"},
                [this] {
                  std::lock_guard<std::mutex> lock(mu_);
                  return binding_;
                },
                "/control") {
    grants_.SetValidFor(2);  // a refetch about every second
  }

  // Account, device, credentials, local address and the "/control" path repeat what the
  // constructor gave the double; a change on one side needs the same change on the other.
  Config MakeConfig() {
    Config c;
    c.DeviceID = kSessionDevice;
    c.AccountID = "a1";
    c.Username = std::string("device_") + kSessionDevice;
    c.Password = "secret";
    c.VerifyCert = true;
    c.CACertFile = pki_.ca_file();
    c.ServerHost = "vpn.example.test";
    c.LocalIP = "10.200.0.2";
    c.RouteSync = {true, "https://localhost:" + std::to_string(service_.port()) + "/control", "/var/lib/x/routes.json"};
    return c;
  }
  std::unique_ptr<routeSyncSession> MakeSession(const std::string& binding) {
    routeSyncTunnel tunnel{binding, "192.0.2.1:443", [this] { closed_ = true; }};
    // Answers from a fixed table, so no test depends on real DNS. The VPN host and the tunnel peer
    // share one address.
    auto resolve = [](const Ctx&, const std::string& host) -> Result<std::vector<netaddr::IPAddr>> {
      if (host == "localhost") return std::vector<netaddr::IPAddr>{*ParseIP("127.0.0.1")};
      if (host == "vpn.example.test") return std::vector<netaddr::IPAddr>{*ParseIP("192.0.2.1")};
      return Error::New("no such host");
    };
    auto s = routeSyncSession::Create(Context::Background(), MakeConfig(), tunnel, &applier_, resolve);
    EXPECT_TRUE(s.ok()) << s.error().message();
    // Returns null after recording the failure, so callers assert on the pointer before using it.
    if (!s.ok()) return nullptr;
    (*s)->retryAfter = std::chrono::milliseconds(200);
    return std::move(*s);
  }
  // Runs the session on its own thread until the returned context is cancelled.
  Ctx Run(routeSyncSession* s) {
    Ctx ctx = Context::WithCancel(Context::Background());
    // The thread holds the session as a plain pointer and does not keep it alive.
    runner_ = std::thread([this, s, ctx] {
      s->run(ctx, [this](const Error& err) {
        std::lock_guard<std::mutex> lock(mu_);
        errors_.push_back(err.message());
      });
    });
    return ctx;
  }
  // The joinable check allows this call after a test has already joined the thread itself.
  void Join(const Ctx& ctx) {
    ctx->Cancel();
    if (runner_.joinable()) runner_.join();
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

  std::mutex mu_;
  tunneltest::TestPki pki_;
  testsupport::HttpsServiceDouble service_;
  std::string binding_ = std::string(64, 'b');  // written before the session runs, or under mu_
  ControlRouteGrants grants_;
  RecordingApplier applier_;
  std::atomic<bool> closed_{false};
  std::thread runner_;
  std::vector<std::string> errors_;
};

TEST_F(RouteSyncSessionTest, EndpointAndProtectedAddresses) {
  EXPECT_EQ(*routeSyncEndpoint("https://control.test/base/"), "https://control.test:443/base/api/v1/devices/routes");
  EXPECT_EQ(*routeSyncEndpoint("https://control.test:8443"), "https://control.test:8443/api/v1/devices/routes");
  auto s = MakeSession(binding_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->protectedAddressTexts(), (std::vector<std::string>{"127.0.0.1", "192.0.2.1", "192.0.2.1"}));
  routeSyncTunnel bad{binding_, "not-an-address", nullptr};
  // Each host resolves here, so the peer text is the only thing left to fail.
  auto resolve = [](const Ctx&, const std::string&) -> Result<std::vector<netaddr::IPAddr>> {
    return std::vector<netaddr::IPAddr>{*ParseIP("127.0.0.1")};
  };
  EXPECT_EQ(routeSyncSession::Create(Context::Background(), MakeConfig(), bad, &applier_, resolve).error().message(),
            "cannot identify current VPN server address");
  Config disabled = MakeConfig();
  disabled.RouteSync.Enabled = false;
  // The tunnel still has the bad peer address, so this error also shows that the disabled check
  // comes before the peer is examined.
  EXPECT_EQ(routeSyncSession::Create(Context::Background(), disabled, bad, &applier_, resolve).error().message(),
            "route sync is disabled");
}

TEST_F(RouteSyncSessionTest, GrantsAppliedReplacedAndWithdrawnWhenTheServiceStops) {
  // The routes are given out of order while the expected list is sorted, which checks the sorting
  // done before the apply.
  grants_.SetRoutes({{"lan:1", "lan", "a1", "10.9.0.0/24"}, {"vpn:a1", "vpn", "a1", "10.8.0.0/24"}}, std::string(64, '1'));
  grants_.SetValidFor(2);
  auto s = MakeSession(binding_);
  ASSERT_NE(s, nullptr);
  std::atomic<int> ready{0};
  // A success adds 1 and an error 100, so a final total of 1 means exactly one success and no
  // error, not even when the session ends.
  s->onReady = [&](const Error& err) { ready += err ? 100 : 1; };
  Ctx ctx = Run(s.get());
  ASSERT_TRUE(applier_.WaitFor({"10.8.0.0/24", "10.9.0.0/24"})) << testing::PrintToString(errors());
  // The request carries the device, the account and this tunnel's binding.
  const auto requests = service_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find("\"session_binding\":\"" + binding_ + "\""), std::string::npos) << requests[0].body;
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");

  grants_.SetRoutes({{"lan:2", "lan", "a1", "10.10.0.0/16"}}, std::string(64, '2'));
  ASSERT_TRUE(applier_.WaitFor({"10.10.0.0/16"}));
  service_.Stop();
  const auto stopped = std::chrono::steady_clock::now();
  // The next fetch is due halfway through the validity, so its failure normally removes the routes
  // before the expiry timer would.
  ASSERT_TRUE(applier_.WaitFor({}));
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));  // valid_for 2 s and slack
  Join(ctx);
  EXPECT_EQ(ready.load(), 1);
  // The withdrawal itself succeeded, so there was no reason to close the tunnel.
  EXPECT_FALSE(closed_.load());
}

TEST_F(RouteSyncSessionTest, RedirectAndForeignBindingWithdraw) {
  grants_.SetRoutes({{"lan:1", "lan", "a1", "10.9.0.0/24"}}, std::string(64, '1'));
  auto s = MakeSession(binding_);
  ASSERT_NE(s, nullptr);
  Ctx ctx = Run(s.get());
  ASSERT_TRUE(applier_.WaitFor({"10.9.0.0/24"}));
  grants_.SetMode(ControlRouteGrants::Mode::kRedirect);
  ASSERT_TRUE(applier_.WaitFor({}));
  grants_.SetMode(ControlRouteGrants::Mode::kGrant);
  // The routes return after a retry, which shows that a withdrawal without onWithdraw does not end
  // the session.
  ASSERT_TRUE(applier_.WaitFor({"10.9.0.0/24"}));
  {
    // The double reads the binding on another thread under the same mutex.
    std::lock_guard<std::mutex> lock(mu_);
    binding_ = std::string(64, 'c');  // the service now knows another TLS session
  }
  ASSERT_TRUE(applier_.WaitFor({}));
  // Ties the withdrawal to the refused binding and not to some other failed request.
  EXPECT_GE(grants_.refused_bindings(), 1u);
  Join(ctx);
}

TEST_F(RouteSyncSessionTest, FullTunnelWithdrawalFinishesTheSession) {
  grants_.SetRoutes({{"lan:1", "lan", "a1", "10.9.0.0/24"}}, std::string(64, '1'));
  auto s = MakeSession(binding_);
  ASSERT_NE(s, nullptr);
  std::atomic<int> withdrawals{0};
  s->onWithdraw = [&] { ++withdrawals; };
  Ctx ctx = Run(s.get());
  ASSERT_TRUE(applier_.WaitFor({"10.9.0.0/24"}));
  grants_.SetMode(ControlRouteGrants::Mode::kReject);
  ASSERT_TRUE(applier_.WaitFor({}));
  // With onWithdraw set (the full tunnel) the first withdrawal finishes the session.
  if (runner_.joinable()) runner_.join();
  // The closing steps of run skip a session that has already finished, so the hook is not called a
  // second time.
  EXPECT_EQ(withdrawals.load(), 1);
  const size_t calls = applier_.calls().size();
  // Longer than the 200 ms retry delay, so a loop that was still alive would have fetched, failed
  // and added another call.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(applier_.calls().size(), calls);
  Join(ctx);
}

}  // namespace
}  // namespace velora
