// The controller's local stop of LAN sharing: the live-session checks in their order, a
// stop that reaches the session and disables the gateway in the saved profile with the
// VPN still connected, and the failures of both halves joined.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/memory_credential_store.h"

namespace velora {
namespace {

// Upper bound for the polling loops below. They look every 10 ms and leave as soon as the state is
// reached, so the full time is spent just when something fails.
constexpr auto kLANStopWait = std::chrono::seconds(10);

// Connects at once, runs until disconnected; the stop answers `stop_error`.
class LANSession : public GUISession {
 public:
  // The controller sees a connected session from here on; Run then blocks on cv_ until Disconnect
  // sets ended_.
  Error Connect() override { return Error(); }
  Error Run() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return Error();
  }
  // ended_ is set under mu_ before the notify, so a Run on another thread cannot miss it. A
  // Disconnect that comes before Run also works: the wait tests the predicate first and returns at
  // once.
  Error Disconnect(bool) override {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
    return Error();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// Adds the stopper interface to the plain session. LANSession alone lacks it, which is how the
// tests get a live session that cannot stop its gateway.
class StoppableLANSession : public LANSession, public GUILocalLANGatewayStopper {
 public:
  explicit StoppableLANSession(Error stop_error) : stop_error_(std::move(stop_error)) {}
  Error StopLocalLANGateway() override {
    // Counted before the answer, so a stop that returns stop_error_ is counted too.
    ++stops;
    return stop_error_;
  }
  std::atomic<int> stops{0};

 private:
  const Error stop_error_;
};

class LocalLANStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUIAppOptions options;
    options.profileStore = store_;
    options.credentials = std::make_shared<MemoryCredentialStore>();
    options.resumeNetworkReady = [](const Ctx&, const Config&) { return Error(); };
    // The factory reads stoppable_ and stop_error_ when a session is made, not when the controller
    // is built. A test must therefore set them before ConnectWith.
    options.factory = [this](const Config& config) -> Result<std::shared_ptr<GUISession>> {
      std::lock_guard<std::mutex> lock(mu_);
      // One entry for each session made, holding the gateway flag it was given. The resume test
      // reads the list as the history of connections.
      gateways_enabled_.push_back(config.Gateway.Enabled);
      if (!stoppable_) return std::shared_ptr<GUISession>(std::make_shared<LANSession>());
      session_ = std::make_shared<StoppableLANSession>(stop_error_);
      return std::shared_ptr<GUISession>(session_);
    };
    app_ = NewGUIAppWithOptions(std::move(options));
  }
  // A test may already have shut the controller down, as the refusal test does, so shutdown has to
  // accept a second call.
  void TearDown() override { (void)app_->shutdown(); }

  static GUIProfile Profile(const std::string& mode) {
    GUIProfile p = DefaultGUIProfile();
    p.ID = "office";
    p.Name = "Office";
    p.Server = "vpn.example.com";
    p.Username = "alice";
    p.Language = "en";
    // A service-restricted gateway may not be combined with the default route;
    // prepareGUIGatewayProfile refuses the pair. The single allowed source below meets its other
    // rule for nat_services.
    p.SetDefaultRoute = false;
    GUIBaseConfig base(DefaultConfig());
    base.Gateway.Enabled = true;
    base.Gateway.Mode = mode;
    base.Gateway.AllowedSources = {"10.8.0.5/32"};
    base.Gateway.LANInterface = "eth1";
    base.Gateway.PublishedCIDRs = {"192.168.70.0/24"};
    // Grants outside the service-restricted modes are refused by prepareGUIGatewayProfile, so the
    // "nat" profile carries none.
    if (mode == "nat_services") base.Gateway.ServiceGrants = {{"192.168.70.10", "tcp", 80}};
    p.BaseConfig = base;
    return p;
  }
  void ConnectWith(const GUIProfile& profile) {
    // Saved straight to the store, not through SaveProfile, which would turn a newly enabled "nat"
    // gateway into "nat_services" and leave the "nat" case untested.
    ASSERT_TRUE(store_->Save(profile).ok());
    GUIConnectRequest request;
    request.profile = profile;
    request.password = "pw";
    ASSERT_TRUE(app_->Connect(request).ok());
    // Connect returns before the session is up, so the status is polled until it changes or the
    // deadline passes.
    const auto deadline = Clock::now() + kLANStopWait;
    while (Clock::now() < deadline && app_->GetState().Status != "connected") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the command loop connects
    }
    ASSERT_EQ(app_->GetState().Status, "connected") << app_->GetState().Error;
  }

  std::shared_ptr<MemoryGUIProfileStore> store_ = std::make_shared<MemoryGUIProfileStore>();
  std::shared_ptr<GUIApp> app_;
  std::mutex mu_;
  bool stoppable_ = true;
  // A default Error means success, so the stop succeeds unless a test sets this.
  Error stop_error_;
  // The latest stoppable session, kept so that a test can read its stop count. The plain session
  // does not replace it.
  std::shared_ptr<StoppableLANSession> session_;
  std::vector<bool> gateways_enabled_;
};

TEST_F(LocalLANStopTest, RefusedUnlessTheSameConnectedProtectedSessionCanStop) {
  // Nothing is connected yet, so even the right profile ID is refused.
  EXPECT_EQ(app_->StopLocalLANGateway("office").second.message(),
            "local LAN stop requires the same connected VPN session");
  struct Case {
    std::string mode;
    bool stoppable;
    std::string id;
    std::string want;
  };
  // Each row breaks one condition and meets the others: the ID, then the gateway mode, then the
  // stopper interface. The row with two spaces shows that a blank ID does not stand for the active
  // profile.
  const std::vector<Case> cases = {
      {"nat_services", true, "other", "local LAN stop requires the active profile"},
      {"nat_services", true, "  ", "local LAN stop requires the active profile"},
      {"nat", true, "office", "the active profile is not a protected LAN gateway"},
      {"nat_services", false, "office", "the active VPN session does not support local LAN stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.id);
    stoppable_ = c.stoppable;
    ConnectWith(Profile(c.mode));
    auto [profile, err] = app_->StopLocalLANGateway(c.id);
    EXPECT_EQ(err.message(), c.want);
    // A refusal returns an empty profile, so the caller cannot take it for an updated one.
    EXPECT_EQ(profile.ID, "");
    EXPECT_TRUE(store_->Get("office")->BaseConfig->Gateway.Enabled) << "a refused stop changes nothing";
    ASSERT_TRUE(app_->Disconnect().ok());
    // The next row connects again, so the old session has to be gone first.
    const auto deadline = Clock::now() + kLANStopWait;
    while (Clock::now() < deadline && app_->GetState().Status != "disconnected") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the command loop disconnects
    }
  }
  (void)app_->shutdown();
  // There is no connection now either, yet the message is about the shutdown, so that check comes
  // before the one for a connected session.
  EXPECT_EQ(app_->StopLocalLANGateway("office").second.message(), "GUI controller is shut down");
}

TEST_F(LocalLANStopTest, StopKeepsTheVPNAndSavesTheGatewayDisabled) {
  ConnectWith(Profile("nat_services"));
  // The spaces around the ID are ignored, and the stop still finds the active profile.
  auto [profile, err] = app_->StopLocalLANGateway(" office ");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(session_->stops, 1);
  EXPECT_EQ(profile.ID, "office");
  EXPECT_FALSE(profile.BaseConfig->Gateway.Enabled);
  EXPECT_EQ(profile.BaseConfig->Gateway.ServiceGrants.size(), 1u) << "saved service grants are kept";
  // The returned profile and the stored one are checked separately, since a stop could change one
  // and not the other.
  EXPECT_FALSE(store_->Get("office")->BaseConfig->Gateway.Enabled);
  EXPECT_EQ(app_->GetState().Status, "connected");
  bool logged = false;
  for (const GUILogEntry& e : app_->GetRecentLogs()) {
    logged |= e.Message == "Local LAN sharing stopped; VPN remains connected and saved service grants are retained";
  }
  EXPECT_TRUE(logged);

  // A resume reconnects from the connection's intent: without LAN sharing.
  app_->notifySystemSuspend();
  // The resume must not bring the gateway back. If it reused the settings of the first connection,
  // the second entry of gateways_enabled_ would be true.
  app_->notifySystemResume();
  const auto deadline = Clock::now() + kLANStopWait;
  // Copies the list under mu_, because the factory may append to it from another thread during the
  // polling.
  auto made = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return gateways_enabled_;
  };
  while (Clock::now() < deadline && made().size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the resume reconnects
  }
  // The first entry comes from ConnectWith and the second from the resume.
  EXPECT_EQ(made(), (std::vector<bool>{true, false}));
}

TEST_F(LocalLANStopTest, FailedCleanupAndFailedSaveAreBothReported) {
  stop_error_ = Error::New("rules still present");
  ConnectWith(Profile("nat_services"));
  // With the stored profile gone, saving the disabled setting must fail, while the live session
  // still carries it and stop_error_ fails the cleanup. Both halves fail in one call.
  ASSERT_TRUE(store_->Delete("office").ok());
  auto [profile, err] = app_->StopLocalLANGateway("office");
  EXPECT_EQ(profile.ID, "");
  const std::string text = err.message();
  // The literals join into one text with a line break between the two failures. The search ends at
  // the last colon, so the wording of the store's own error is left open.
  EXPECT_NE(text.find("LAN access is blocked, but gateway cleanup failed; disconnect VPN to retry cleanup: "
                      "rules still present\nLAN sharing is stopped for this session, but saving the disabled "
                      "setting failed: "),
            std::string::npos)
      << text;
  // Even with both halves failed, the VPN itself stays up.
  EXPECT_EQ(app_->GetState().Status, "connected");
}

}  // namespace
}  // namespace velora
