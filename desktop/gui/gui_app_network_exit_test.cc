// The controller's network-exit methods with a recording host and without one. Also run
// under ThreadSanitizer by scripts/test.sh (the page's calls come from several threads).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "desktop/gui/gui_app.h"
#include "ternwick/exit/codes.h"
#include "ternwick/exitcodes/public_codes.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Records each command with the limit its token carries, and fails them with `fail`.
class RecordingHost : public NetworkExitHost {
 public:
  struct Call {
    std::string what;
    Clock::duration limit{};  // 0 for a token without a deadline
  };

  void notify(const std::string& change) override { record("notify " + change, nullptr); }
  Error shutdown(const Ctx& ctx, bool record_resume) override {
    record(std::string("shutdown ") + (record_resume ? "record" : "keep"), ctx);
    return Error();
  }
  NetworkExitSnapshot snapshot() override {
    NetworkExitSnapshot s;
    s.state = "ready";
    return s;
  }
  Result<NetworkExitIdentityInfo> identity(const Ctx& ctx) override { return info("identity", ctx); }
  Result<NetworkExitIdentityInfo> login(const Ctx& ctx, const NetworkExitLoginRequest& r) override {
    return info("login " + r.APIBase + " " + r.Account + " " + r.DeviceName, ctx);
  }
  Result<NetworkExitIdentityInfo> refreshIdentity(const Ctx& ctx) override { return info("refresh", ctx); }
  Error logout(const Ctx& ctx, std::string* moved_aside) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (moved_aside) *moved_aside = movedAside;
    return recordLocked("logout", ctx);
  }
  std::string movedAside;  // set before the test's calls
  Result<std::string> startWithPreferences(const Ctx& ctx, const std::string& scope, std::optional<bool> resume,
                                           std::optional<bool> ipv6) override {
    auto text = [](std::optional<bool> b) { return b ? (*b ? "on" : "off") : "unset"; };
    if (Error err = record("start " + scope + " resume=" + text(resume) + " ipv6=" + text(ipv6), ctx)) return err;
    return std::string("run-1");
  }
  Error stop(const Ctx& ctx) override { return record("stop", ctx); }
  void beginClosing() override { record("beginClosing", nullptr); }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void failWith(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(err);
  }

 private:
  Error record(std::string what, const Ctx& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    return recordLocked(std::move(what), ctx);
  }
  Error recordLocked(std::string what, const Ctx& ctx) {
    Clock::duration limit{};
    if (ctx && ctx->Deadline()) limit = *ctx->Deadline() - Clock::now();
    calls_.push_back({std::move(what), limit});
    return fail_;
  }
  Result<NetworkExitIdentityInfo> info(std::string what, const Ctx& ctx) {
    if (Error err = record(std::move(what), ctx)) return err;
    NetworkExitIdentityInfo i;
    i.SignedIn = true;
    return i;
  }

  std::mutex mu_;
  std::vector<Call> calls_;
  Error fail_;
};

// Each of the seven page methods as the page calls it; the error text, "" for success.
struct pageMethod {
  const char* name;
  std::function<Error(GUIApp&)> call;
};

const std::vector<pageMethod>& pageMethods() {
  static const std::vector<pageMethod> methods = {
      {"GetNetworkExitIdentity", [](GUIApp& a) { return a.GetNetworkExitIdentity().error(); }},
      {"LoginNetworkExit",
       [](GUIApp& a) {
         return a.LoginNetworkExit({"https://account.example", "alice", "pw", "Windows Corvel"}).error();
       }},
      {"RefreshNetworkExitIdentity", [](GUIApp& a) { return a.RefreshNetworkExitIdentity().error(); }},
      {"LogoutNetworkExit", [](GUIApp& a) { return a.LogoutNetworkExit(); }},
      {"StartNetworkExit", [](GUIApp& a) { return a.StartNetworkExit("platform_pool", true).error(); }},
      {"StopNetworkExit", [](GUIApp& a) { return a.StopNetworkExit(); }},
  };
  return methods;
}

TEST(GUIAppWithoutNetworkExitTest, EveryMethodAnswersUnsupportedPlatform) {
  std::shared_ptr<GUIApp> app = NewGUIAppWithOptions(GUIAppOptions{});
  for (const pageMethod& m : pageMethods()) {
    const Error err = m.call(*app);
    EXPECT_EQ(err.message(), "unsupported_platform") << m.name;
    EXPECT_EQ(ternwick::exit::CodeOf(err), "unsupported_platform") << m.name;
  }
  const NetworkExitSnapshot s = app->GetNetworkExitSnapshot();
  EXPECT_EQ(s.state, "off");
  EXPECT_EQ(s.code, "unsupported_platform");
  EXPECT_EQ(s.schemaVersion, 1);
  EXPECT_EQ(s.sdkVersion, "0.1.0-p4.1");
  app->shutdown();
}

class GUIAppNetworkExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUIAppOptions options;
    options.networkExit = host;
    app = NewGUIAppWithOptions(std::move(options));
  }
  void TearDown() override { app->shutdown(); }

  const std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<GUIApp> app;
};

TEST_F(GUIAppNetworkExitTest, EachMethodReachesItsCommandUnderItsOwnLimit) {
  struct want {
    const char* what;
    Clock::duration limit;
  } wants[] = {
      {"identity", 3s},
      {"login https://account.example alice Windows Corvel", 30s},
      {"refresh", 15s},
      {"logout", 3s},
      {"start platform_pool resume=on ipv6=unset", 3s},
      {"stop", 3s},
  };
  for (const pageMethod& m : pageMethods()) EXPECT_FALSE(m.call(*app)) << m.name;
  const std::vector<RecordingHost::Call> calls = host->calls();
  ASSERT_EQ(calls.size(), std::size(wants));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, wants[i].what);
    EXPECT_LE(calls[i].limit, wants[i].limit) << wants[i].what;
    EXPECT_GT(calls[i].limit, wants[i].limit - 1s) << wants[i].what;
  }
  EXPECT_EQ(app->GetNetworkExitSnapshot().state, "ready");
  app->shutdown();
  EXPECT_EQ(host->calls().back().what, "shutdown record");
}

TEST_F(GUIAppNetworkExitTest, ErrorsReachThePageAsTheirBareCode) {
  struct row {
    const char* name;
    Error fail;
    const char* want;
  } rows[] = {
      {"a code", ternwick::exitcodes::kAlreadyRunning, "already_running"},
      {"a wrapped code", Error::Wrap("refresh grant", ternwick::exitcodes::kIdentityConflict), "identity_conflict"},
      {"no code", Error::New("disk on fire"), "internal_failure"},
  };
  for (const row& r : rows) {
    host->failWith(r.fail);
    for (const pageMethod& m : pageMethods()) EXPECT_EQ(m.call(*app).message(), r.want) << r.name << " " << m.name;
  }
}

TEST_F(GUIAppNetworkExitTest, SigningOutOfADamagedStateSaysWhereTheFileWent) {
  host->movedAside = "/data/network-exit-v1.json.damaged";
  EXPECT_FALSE(app->LogoutNetworkExit());
  const std::vector<GUILogEntry> logs = app->GetRecentLogs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Level, "warn");
  EXPECT_NE(logs.back().Message.find("/data/network-exit-v1.json.damaged"), std::string::npos);
}

TEST_F(GUIAppNetworkExitTest, CallsFromManyThreadsEachReachTheHost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      const pageMethod& m = pageMethods()[static_cast<size_t>(i) % pageMethods().size()];
      EXPECT_FALSE(m.call(*app)) << m.name;
      (void)app->GetNetworkExitSnapshot();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(host->calls().size(), 8u);
}

}  // namespace
}  // namespace velora
