// The resume reconnection with injected waits and scripted connect outcomes. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_home_test_util.h"
#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// An HTTPS-stage failure caused by `cause`, as the client reports it.
Error httpsFailure(const Error& cause) {
  // Runs real suspend and resume notifications against scripted sessions and checks the final
  // state, the retry waits and the log. The session factory deals out one connect outcome per
  // session, while the injected network and retry hooks return at once and record their calls.
  // Since the resume runs on other threads, a test calls Start, connects, sleeps and wakes the
  // app, then waits for a log line before it looks at results. The fixture's mutex guards the
  // records those hooks write. The last test checks the retry rule alone, without an app.
  return Error::WithPayload("https_connection_failed", SstpHttpsConnectError{cause}, {kErrHttpsConnect, cause});
}
const Error kRefused = httpsFailure(NetworkError("dial tcp: connection refused", kErrConnRefused));
// Has the HTTPS stage marker but no transient cause, which is what makes it final where kRefused
// is retried.
const Error kCertificate = httpsFailure(NetworkError("tls: failed to verify certificate: certificate has expired"));

// Connects with the next scripted outcome (success when the script is empty) and runs
// until disconnected.
class ScriptedSession : public GUISession {
 public:
  explicit ScriptedSession(Error connect) : connect_(std::move(connect)) {}
  Error Connect() override { return connect_; }
  // Sets the flag under the lock so that Run cannot miss the wake-up. If this comes before Run,
  // Run returns at once.
  Error Disconnect(bool) override {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
    return Error();
  }
  Error Run() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return Error();
  }

 private:
  const Error connect_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

class GUIAppResumeTest : public ::testing::Test {
 protected:
  // Outcomes are used in order of session creation: the first belongs to the initial connect, the
  // rest to the attempts after the wake.
  void Start(std::deque<Error> outcomes) {
    outcomes_ = std::move(outcomes);
    GUIAppOptions options;
    options.factory = [this](const Config&) -> Result<std::shared_ptr<GUISession>> {
      std::lock_guard lock(mu_);
      ++sessions_;
      // An empty Error means success, so sessions beyond the script connect.
      Error next;
      if (!outcomes_.empty()) {
        next = outcomes_.front();
        outcomes_.pop_front();
      }
      return std::shared_ptr<GUISession>(std::make_shared<ScriptedSession>(next));
    };
    options.resumeNetworkReady = [this](const Ctx&, const Config&) {
      std::lock_guard lock(mu_);
      ++networkWaits_;
      return Error();
    };
    // Records the delay instead of sleeping, so a 7-second setting costs the test no time. It
    // returns the context's error, as the real wait does.
    options.resumeRetryWait = [this](const Ctx& ctx, Clock::duration delay) {
      std::lock_guard lock(mu_);
      retryDelays_.push_back(delay);
      return ctx->Err();
    };
    app_ = NewGUIAppWithOptions(std::move(options));
    // Runs on the app's emitter thread, hence the lock; the notify wakes WaitLog.
    app_->setLogEmitter([this](const GUILogEntry& e) {
      std::lock_guard lock(mu_);
      logs_.push_back(e.Message);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The table test releases its app itself, so the pointer may be null here.
    if (app_) app_->shutdown();
  }
  GUIConnectRequest Request(bool auto_reconnect, int64_t tries) {
    GUIConnectRequest r;
    r.profile = DefaultGUIProfile();
    r.profile.Server = "vpn.example.com";
    r.profile.Username = "alice";
    r.profile.Language = "en";
    r.profile.AutoReconnect = auto_reconnect;
    r.profile.MaxReconnectTries = tries;
    r.profile.ReconnectDelay = 7;
    r.profile.LogLevel = "debug";  // the resume's timing line (debug) marks its end
    r.password = "pw";
    return r;
  }
  // Searches all collected lines on each wake-up, so a line that arrived before the call counts as
  // well. Gives up after ten seconds.
  bool WaitLog(const std::string& prefix) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const std::string& line : logs_) {
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        if (line.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  // Polls GetState because the fixture registers no state emitter that could signal a change.
  bool WaitStatus(std::string_view status) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (app_->GetState().Status == status) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The wait for the connected status matters: a suspend without a live status and an intent would
  // leave nothing to resume. A failed ASSERT here leaves this helper, not the calling test.
  void ConnectThenSleepAndWake(bool auto_reconnect, int64_t tries) {
    ASSERT_FALSE(app_->Connect(Request(auto_reconnect, tries)));
    ASSERT_TRUE(WaitStatus(kGUIConnected));
    app_->notifySystemSuspend();
    // The suspend writes the state before it returns, so no wait is needed.
    EXPECT_EQ(app_->GetState().Status, kGUIReconnecting);
    EXPECT_EQ(app_->GetState().Message, "Waiting to check network after system wake...");
    app_->notifySystemResume();
  }

  TempConfigHome home_;
  std::shared_ptr<GUIApp> app_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> outcomes_;
  int sessions_ = 0;
  int networkWaits_ = 0;
  std::vector<Clock::duration> retryDelays_;
  std::vector<std::string> logs_;
};

struct ResumeCase {
  const char* name;
  std::deque<Error> resumeOutcomes;  // after the first, successful connect
  int64_t tries;
  const char* status;
  const char* failureLog;  // "" when the resume succeeds
  // Waits lie between attempts: two refusals with two tries give one wait, and one refusal with a
  // single try gives none.
  size_t retryWaits;
};

TEST_F(GUIAppResumeTest, ResumeReconnectionTable) {
  const ResumeCase cases[] = {
      {"retryable failure on the last attempt", {kRefused, kRefused}, 2, "error",
       "gui_system_power stage=failed reason=transport_exhausted", 1},
      {"certificate error", {kCertificate}, 3, "error", "gui_system_power stage=failed reason=connect_fatal", 0},
      {"retry then success", {kRefused}, 3, "connected", "", 1},
      {"a single try", {kRefused}, 1, "error",
       "gui_system_power stage=failed reason=transport_exhausted", 0},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading empty error lets the initial connect succeed before the scripted resume outcomes
    // begin.
    std::deque<Error> outcomes{Error()};
    outcomes.insert(outcomes.end(), c.resumeOutcomes.begin(), c.resumeOutcomes.end());
    Start(outcomes);
    ConnectThenSleepAndWake(true, c.tries);
    if (*c.failureLog) {
      ASSERT_TRUE(WaitLog(c.failureLog)) << testing::PrintToString(logs_);
      // The failure line is logged after the state was written, so the state can be read straight
      // away.
      const GUIState state = app_->GetState();
      EXPECT_EQ(state.Status, c.status);
      EXPECT_EQ(state.Message, "System resume recovery needs retry");
    } else {
      // This line is written as the handler returns, so by then the attempts and their waits are
      // over.
      ASSERT_TRUE(WaitLog("GUI resume timing: stage=resume_total"));
      EXPECT_EQ(app_->GetState().Status, c.status);
    }
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(retryDelays_.size(), c.retryWaits);
      for (Clock::duration d : retryDelays_) EXPECT_EQ(d, 7s);
    }
    // The app is shut down and released before its records are cleared, so that the next case
    // starts with empty lists.
    app_->shutdown();
    app_.reset();
    std::lock_guard lock(mu_);
    retryDelays_.clear();
    logs_.clear();
  }
}

TEST_F(GUIAppResumeTest, WithoutAutoReconnectTheResumeEndsDisconnected) {
  Start({Error()});
  ConnectThenSleepAndWake(false, 3);
  ASSERT_TRUE(WaitLog("GUI resume timing: stage=resume_total"));
  const GUIState state = app_->GetState();
  EXPECT_EQ(state.Status, kGUIDisconnected);
  // The handler drops the intent in this case, and updateState names a profile just for a live
  // intent.
  EXPECT_EQ(state.ActiveProfileID, "");
  std::lock_guard lock(mu_);
  // The handler returns before the attempt loop, so the network hook is not reached and the one
  // session is the initial connect.
  EXPECT_EQ(networkWaits_, 0);
  EXPECT_EQ(sessions_, 1);
}

TEST_F(GUIAppResumeTest, DuplicateNotificationsAreAbsorbed) {
  Start({});
  app_->notifySystemResume();  // no suspend before it: nothing
  app_->notifySystemSuspend();
  app_->notifySystemSuspend();
  app_->notifySystemResume();
  // Nothing was connected, so there is no intent to restore and the action is idle. The epoch is 1
  // because neither the early resume nor the repeated suspend raises it.
  ASSERT_TRUE(WaitLog("gui_system_power event=resume epoch=1 action=idle"));
  std::lock_guard lock(mu_);
  int suspends = 0;
  for (const std::string& line : logs_) suspends += line.rfind("gui_system_power event=suspend", 0) == 0;
  EXPECT_EQ(suspends, 1);
  EXPECT_NE(std::find(logs_.begin(), logs_.end(), "gui_system_power event=suspend epoch=1 active_intent=false"),
            logs_.end());
}

TEST(GUIResumeTransportRetryableTest, Table) {
  const Ctx live = Context::Background();
  const Ctx ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  struct Case {
    const char* name;
    Ctx ctx;
    Error err;
    bool want;
  };
  // Several rows change one thing about a retryable error. kRefused turns final with an ended
  // context or when joined with a second error, and a refusal without the HTTPS marker does not
  // count either.
  const Case cases[] = {
      {"refused", live, kRefused, true},
      {"time-out", live, httpsFailure(NetworkError("read", kErrIOTimeout)), true},
      {"end of stream", live, httpsFailure(NetworkError("tls handshake: EOF", kErrEOF)), true},
      {"unreachable", live, httpsFailure(NetworkError("dial", kErrNetUnreachable)), true},
      {"certificate", live, kCertificate, false},
      {"context ended", ended, kRefused, false},
      {"cancelled", live, httpsFailure(kErrCanceled), false},
      {"local close", live, httpsFailure(kErrClosedConn), false},
      {"not the HTTPS stage", live, NetworkError("dial", kErrConnRefused), false},
      {"joined", live, Error::Join({kRefused, Error::New("second")}), false},
      {"none", live, Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(guiResumeTransportRetryable(c.ctx, c.err), c.want) << c.name;
}

}  // namespace
}  // namespace velora
