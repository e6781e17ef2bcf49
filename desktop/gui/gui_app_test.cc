// The controller with fake sessions and recording emitters. Also run under
// ThreadSanitizer by scripts/test.sh.
#include "desktop/gui/gui_app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "desktop/gui/gui_home_test_util.h"
#include "desktop/gui/memory_credential_store.h"
#include "desktop/network/physical/network_system.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
// Upper limit for a bounded wait, not a delay: each wait returns as soon as its condition holds,
// so only a failing test spends the full ten seconds.
constexpr auto kWait = 10s;

// What a cancelled Connect returns. Its text comes back at the end of the warning that
// DisconnectDuringConnectIsAWarningNotAnError compares word for word.
const Error errCanceled = Error::New("connect canceled");

// A session whose connect, run and disconnect the test steers.
class FakeSession : public GUISession,
                    public GUIConnectCanceler,
                    public GUIEventSinkTarget,
                    public GUISessionMetrics,
                    public std::enable_shared_from_this<FakeSession> {
 public:
  // With the defaults Connect succeeds at once and Disconnect succeeds and ends Run. The session
  // keeps its own copy from construction, so a script has to be chosen before the connect that
  // creates the session.
  struct Script {
    bool blockConnect = false;  // Connect waits until CancelConnect
    Error disconnectError;      // every Disconnect fails with it
    bool runOutlivesDisconnect = false;  // Run returns only at EndRun
    bool blockDisconnect = false;        // Disconnect waits until ReleaseDisconnect
  };
  explicit FakeSession(Script script) : script_(std::move(script)) {}

  // The event goes out before mu_ is taken, because Emit reads the sink under the same
  // non-recursive mutex. It also goes out before connectEntered_ is set, so a test that has passed
  // WaitConnectEntered knows the sink call has returned.
  Error Connect() override {
    Emit(CoreEvent{"state", "", "Authenticating", "authenticating", {}});
    std::unique_lock<std::mutex> lock(mu_);
    connectEntered_ = true;
    cv_.notify_all();
    if (script_.blockConnect) {
      // Waiting releases mu_, which lets CancelConnect take it. A cancel that came earlier has
      // already set the flag, so the wait then ends at once.
      cv_.wait(lock, [&] { return cancelled_; });
      return errCanceled;
    }
    return Error();
  }
  // The call is counted before it can block or fail, so disconnects() includes failed attempts. A
  // scripted error returns before runEnded_ is set, which leaves Run blocked until EndRun, just as
  // runOutlivesDisconnect does after a success.
  Error Disconnect(bool) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++disconnects_;
    cv_.notify_all();
    if (script_.blockDisconnect) cv_.wait(lock, [&] { return disconnectReleased_; });
    if (script_.disconnectError) return script_.disconnectError;
    if (!script_.runOutlivesDisconnect) runEnded_ = true;
    cv_.notify_all();
    return Error();
  }
  // Blocks until a successful Disconnect or EndRun sets runEnded_. The result is an empty Error
  // unless EndRun supplied one.
  Error Run() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return runEnded_; });
    return runError_;
  }
  void CancelConnect() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // Stored under mu_ because Connect and the tests may read it from other threads through Sink().
  void SetGUIEventSink(std::function<void(const CoreEvent&)> sink) override {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = std::move(sink);
  }
  GUIMetricsValues GUIMetrics() override { return GUIMetricsValues{"10.0.0.2", 7, 9}; }

  // Ends the run without any Disconnect, which is how a test plays a lost tunnel. The error is
  // stored under the same lock as the flag, so Run cannot wake and miss it.
  void EndRun(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    runError_ = std::move(err);
    runEnded_ = true;
    cv_.notify_all();
  }
  // The counter never goes down, so a Disconnect that began before this call counts too. False
  // means that none began within kWait.
  bool WaitDisconnectEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return disconnects_ > 0; });
  }
  void ReleaseDisconnect() {
    std::lock_guard<std::mutex> lock(mu_);
    disconnectReleased_ = true;
    cv_.notify_all();
  }
  // True also when Connect was entered earlier, since the flag is never cleared; false after
  // kWait.
  bool WaitConnectEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return connectEntered_; });
  }
  // Returns a copy, so the caller invokes the sink without holding mu_. A test can also keep the
  // copy and call it after the session has been replaced.
  std::function<void(const CoreEvent&)> Sink() {
    std::lock_guard<std::mutex> lock(mu_);
    return sink_;
  }
  int disconnects() {
    std::lock_guard<std::mutex> lock(mu_);
    return disconnects_;
  }

 private:
  // Sink() has released mu_ by the time the sink runs, so the sink may call back into this
  // session. With no sink set the event is dropped.
  void Emit(const CoreEvent& event) {
    if (auto sink = Sink()) sink(event);
  }

  const Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connectEntered_ = false;
  bool cancelled_ = false;
  bool runEnded_ = false;
  bool disconnectReleased_ = false;
  Error runError_;
  int disconnects_ = 0;
  std::function<void(const CoreEvent&)> sink_;
};

// Records what the emitter thread delivers.
class Recorder {
 public:
  // Keeps only the status word, in order of delivery. A test that needs the message text installs
  // its own emitter.
  void State(const GUIState& s) {
    std::lock_guard<std::mutex> lock(mu_);
    states_.push_back(s.Status);
    cv_.notify_all();
  }
  void Log(const GUILogEntry& e) {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.push_back(e);
    cv_.notify_all();
  }
  // Searches the whole history, so a status that has already been passed still counts and a
  // short-lived one is not missed. WaitState in the fixture sees only the current value.
  bool WaitStatus(const std::string& status) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return std::find(states_.begin(), states_.end(), status) != states_.end(); });
  }
  // Waits until at least count lines begin with prefix; rfind with position 0 matches only at the
  // start. Lines from earlier connections count as well, so a second connect in the same test has
  // to ask for 2.
  bool WaitLog(const std::string& prefix, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count_if(logs_.begin(), logs_.end(), [&](const GUILogEntry& e) {
               return e.Message.rfind(prefix, 0) == 0;
             })) >= count;
    });
  }
  // Returns a copy of the first match, because the next Log may reallocate logs_ and leave a
  // pointer dangling once the lock is gone.
  std::optional<GUILogEntry> FindLog(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    const GUILogEntry* e = FindLocked(prefix);
    return e ? std::optional<GUILogEntry>(*e) : std::nullopt;
  }
  std::vector<std::string> States() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }

 private:
  // The caller holds mu_, and the returned pointer is good only for as long as it does.
  const GUILogEntry* FindLocked(const std::string& prefix) {
    for (const GUILogEntry& e : logs_) {
      if (e.Message.rfind(prefix, 0) == 0) return &e;
    }
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
  std::vector<GUILogEntry> logs_;
};

// Each test gets a new controller whose factory makes a FakeSession from next_ and records it in
// sessions_. mu_ guards those two members; the sessions and the recorder have their own locks.
class GUIAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUIAppOptions options;
    options.factory = [this](const Config&) -> Result<std::shared_ptr<GUISession>> {
      std::lock_guard<std::mutex> lock(mu_);
      // The script is copied and next_ is left as it is, so later sessions follow the same script
      // until Script replaces it.
      auto session = std::make_shared<FakeSession>(next_);
      sessions_.push_back(session);
      return std::shared_ptr<GUISession>(session);
    };
    app_ = NewGUIAppWithOptions(std::move(options));
    app_->setStateEmitter([this](const GUIState& s) { recorder_.State(s); });
    app_->setLogEmitter([this](const GUILogEntry& e) { recorder_.Log(e); });
  }
  void TearDown() override {
    // The controller is stopped first, while the fixture still holds the sessions. Releasing them
    // afterwards unblocks a Run that no successful Disconnect has ended.
    app_->shutdown();
    // Sessions whose run outlives a failed disconnect are let go, so the run threads end.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& session : sessions_) {
      // StaleRunEndAndCoreEventsChangeNothing empties its first slot, so an entry may be null.
      if (session) {
        session->ReleaseDisconnect();
        session->EndRun(Error());
      }
    }
  }

  // Call it before Connect: it changes only sessions that the factory has yet to make.
  void Script(FakeSession::Script script) {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = script;
  }
  // The i-th session the factory made, waiting for it to be made.
  std::shared_ptr<FakeSession> Session(size_t i) {
    // Polls because the session may not exist yet when Connect returns. The lock is dropped during
    // each sleep so that the factory can add to sessions_. Null after kWait, which callers that
    // might hit it should check before use.
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (i < sessions_.size()) return sessions_[i];
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
  // An empty log_level keeps the default profile's level. The server is given without a port, so
  // the controller's state shows it as vpn.example.com:11443.
  static GUIConnectRequest Request(const std::string& log_level = "") {
    GUIConnectRequest r;
    r.profile = DefaultGUIProfile();
    r.profile.Server = "vpn.example.com";
    r.profile.Username = "alice";
    r.profile.Language = "en";
    if (!log_level.empty()) r.profile.LogLevel = log_level;
    r.password = "pw";
    return r;
  }
  // Asks the controller itself instead of the recorder, so it does not depend on the emitter
  // thread. It can miss a state that lasts less than the 5 ms between polls.
  bool WaitState(const std::string& status) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      if (app_->GetState().Status == status) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Members are destroyed in reverse order, so the fixture lets go of app_ before the recorder its
  // emitters write to and before the temporary configuration folder.
  TempConfigHome home_;
  Recorder recorder_;
  std::shared_ptr<GUIApp> app_;
  std::mutex mu_;
  FakeSession::Script next_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
};

TEST_F(GUIAppTest, ConnectEmitsConnectingThenConnected) {
  ASSERT_TRUE(app_->Connect(Request()).ok());
  ASSERT_TRUE(recorder_.WaitStatus("connected"));
  const std::vector<std::string> states = recorder_.States();
  // Compares the first position of each status in the delivered history. Waiting for "connected"
  // above means that the earlier entries are already recorded.
  auto connecting = std::find(states.begin(), states.end(), "connecting");
  auto connected = std::find(states.begin(), states.end(), "connected");
  ASSERT_NE(connecting, states.end());
  EXPECT_LT(connecting - states.begin(), connected - states.begin());
  GUIState state = app_->GetState();
  EXPECT_EQ(state.Status, "connected");
  EXPECT_EQ(state.AssignedIP, "10.0.0.2");
  EXPECT_EQ(state.Server, "vpn.example.com:11443");
  EXPECT_EQ(state.ActiveProfileID, "default");
  EXPECT_EQ(state.ConnectedAt.back(), 'Z');
  // The refusal comes back from the call itself, while the first connection stays up and is
  // disconnected below.
  EXPECT_EQ(app_->Connect(Request()).message(), "VPN connection is already active or in progress");

  ASSERT_TRUE(app_->Disconnect().ok());
  ASSERT_TRUE(recorder_.WaitLog("VPN disconnected"));
  EXPECT_TRUE(WaitState("disconnected"));
  // A requested disconnect clears the profile; a run that ends by itself keeps it, as
  // StaleRunEndAndCoreEventsChangeNothing checks.
  EXPECT_EQ(app_->GetState().ActiveProfileID, "");
}

TEST_F(GUIAppTest, DisconnectDuringConnectIsAWarningNotAnError) {
  Script({.blockConnect = true, .disconnectError = Error(), .runOutlivesDisconnect = false});
  ASSERT_TRUE(app_->Connect(Request()).ok());
  // Without this wait the status read below could still be an earlier one, since Connect may not
  // have reached the fake yet.
  ASSERT_TRUE(Session(0) && Session(0)->WaitConnectEntered());
  EXPECT_EQ(app_->GetState().Status, "authenticating");  // the engine's event reached the state
  ASSERT_TRUE(app_->Disconnect().ok());
  ASSERT_TRUE(recorder_.WaitLog("VPN disconnected"));
  std::optional<GUILogEntry> stopped = recorder_.FindLog("Connection stopped before completion: ");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->Level, "warn");
  EXPECT_EQ(stopped->Message, "Connection stopped before completion: connect canceled");
  EXPECT_FALSE(recorder_.FindLog("Connection failed").has_value());
  // Checks the delivered history and not only the final state, so an error shown for a moment
  // would fail the test too.
  const std::vector<std::string> states = recorder_.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "error"), 0);
  EXPECT_EQ(app_->GetState().Status, "disconnected");
}

TEST_F(GUIAppTest, LogRingKeepsTheLast200) {
  for (int i = 0; i < 201; ++i) app_->emitLog("info", "line " + std::to_string(i));
  std::vector<GUILogEntry> ring = app_->GetRecentLogs();
  ASSERT_EQ(ring.size(), 200u);
  EXPECT_EQ(ring.front().Sequence, 2u);
  EXPECT_EQ(ring.front().Message, "line 1");
  EXPECT_EQ(ring.back().Sequence, 201u);
}

TEST_F(GUIAppTest, SecondShutdownReturnsTheFirstError) {
  Script({.blockConnect = false, .disconnectError = Error::New("restore failed"), .runOutlivesDisconnect = false});
  ASSERT_TRUE(app_->Connect(Request()).ok());
  ASSERT_TRUE(WaitState("connected"));
  Error first = app_->shutdown();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.message(), "restore failed");
  // Taken after the first shutdown, so the test does not fix how many attempts that one makes. It
  // only requires that the second shutdown adds none and returns the stored error.
  const int disconnects = Session(0)->disconnects();
  EXPECT_EQ(app_->shutdown(), first);
  EXPECT_EQ(Session(0)->disconnects(), disconnects);
  EXPECT_EQ(app_->Connect(Request()).message(), "GUI controller is shut down");
}

// The controller's timings are developer detail: at the profile's usual level the page
// and the activity log get none; a profile at debug gets them, marked debug.
TEST_F(GUIAppTest, TimingLinesReachThePageOnlyUnderADebugProfile) {
  Script({.blockConnect = false, .disconnectError = Error(), .runOutlivesDisconnect = false});
  ASSERT_TRUE(app_->Connect(Request()).ok());
  ASSERT_TRUE(WaitState("connected"));
  ASSERT_TRUE(app_->Disconnect().ok());
  ASSERT_TRUE(recorder_.WaitLog("VPN disconnected"));
  // The next connect's line follows every line of the first connect and disconnect.
  Script({.blockConnect = false, .disconnectError = Error(), .runOutlivesDisconnect = false});
  ASSERT_TRUE(app_->Connect(Request("debug")).ok());
  // Waiting for this line is what makes the absence checks below meaningful: anything the first,
  // non-debug connection had logged would have arrived before it.
  ASSERT_TRUE(recorder_.WaitLog("GUI setup timing: stage=connect_total"));
  EXPECT_FALSE(recorder_.FindLog("GUI cleanup timing"));
  EXPECT_EQ(recorder_.FindLog("GUI setup timing")->Level, "debug");
  size_t timings = 0;
  // The comparison adds 1 for each line holding the text that setup and cleanup timings share. The
  // expected total of 1 is the debug connect's own connect_total line.
  for (const GUILogEntry& e : app_->GetRecentLogs()) timings += e.Message.find("timing: stage=") != std::string::npos;
  EXPECT_EQ(timings, 1u);
}

TEST_F(GUIAppTest, StaleRunEndAndCoreEventsChangeNothing) {
  // Disconnect succeeds but Run stays blocked, so the first session's end can be made to arrive
  // during the second connection.
  Script({.blockConnect = false, .disconnectError = Error(), .runOutlivesDisconnect = true});
  ASSERT_TRUE(app_->Connect(Request("debug")).ok());
  ASSERT_TRUE(WaitState("connected"));
  std::function<void(const CoreEvent&)> stale_sink = Session(0)->Sink();
  // Held weakly so that the test does not keep the session alive; its expiry then shows that the
  // controller has let go of it.
  std::weak_ptr<FakeSession> first = Session(0);
  ASSERT_TRUE(app_->Disconnect().ok());
  ASSERT_TRUE(recorder_.WaitLog("VPN disconnected"));

  Script({});
  ASSERT_TRUE(app_->Connect(Request("debug")).ok());
  // The first connect also ran at debug and logged one such line, so the second connect's line is
  // number 2. Waiting for it keeps that line from arriving after logs_before is counted.
  ASSERT_TRUE(recorder_.WaitLog("GUI setup timing: stage=connect_total", 2));
  const GUIState before = app_->GetState();
  ASSERT_EQ(before.Status, "connected");
  const size_t logs_before = app_->GetRecentLogs().size();

  // Calls the first session's sink directly, as a late engine callback would. Neither the state
  // nor the log event may show up in the comparison below.
  stale_sink(CoreEvent{"state", "", "Reconnecting", "reconnecting", {}});
  stale_sink(CoreEvent{"log", "error", "from the old session", "", {}});
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.front().reset();  // only the controller's run thread holds it now
  }
  // lock() gives a temporary owner that lasts to the end of this statement, so the session
  // outlives the EndRun call and the test holds nothing afterwards.
  first.lock()->EndRun(Error::New("old tunnel lost"));
  const auto deadline = Clock::now() + kWait;
  while (!first.expired() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(first.expired());  // its end-of-run command was handled and dropped

  const GUIState after = app_->GetState();
  EXPECT_EQ(after.Status, "connected");
  EXPECT_EQ(after.Message, before.Message);
  EXPECT_EQ(app_->GetRecentLogs().size(), logs_before);

  // The current session's own events and run end do count.
  Session(1)->Sink()(CoreEvent{"state", "", "Reconnecting", "reconnecting", {}});
  EXPECT_EQ(app_->GetState().Status, "reconnecting");
  // An "error" state event from the engine leaves the status alone, even from the current session.
  // Only the end of the run below moves it to "error".
  Session(1)->Sink()(CoreEvent{"state", "", "gone", "error", {}});
  EXPECT_EQ(app_->GetState().Status, "reconnecting");
  // The log line carries the run's own error, while the state shows a general message.
  Session(1)->EndRun(Error::New("tunnel lost"));
  ASSERT_TRUE(recorder_.WaitLog("VPN session ended: tunnel lost"));
  GUIState ended = app_->GetState();
  EXPECT_EQ(ended.Status, "error");
  EXPECT_EQ(ended.Message, "VPN session ended unexpectedly");
  EXPECT_EQ(ended.ActiveProfileID, "default");  // the intent outlives the run
}

TEST_F(GUIAppTest, RepairPreviewsAndRefusesWhileConnected) {
  // A dry run made before any connection exists; it succeeds and lists two actions.
  auto [preview, err] = app_->RepairNetwork(true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(preview.success);
  EXPECT_TRUE(preview.dryRun);
  ASSERT_TRUE(preview.actions && preview.actions->size() == 2u);
  // Rendered texts, not catalogue keys, and this platform's own repair line.
  EXPECT_EQ((*preview.actions)[0].find("client."), std::string::npos) << (*preview.actions)[0];
  EXPECT_EQ((*preview.actions)[0].find("%!"), std::string::npos) << (*preview.actions)[0];
  EXPECT_EQ((*preview.actions)[1], residualRepairSummary());
#ifndef _WIN32
  EXPECT_EQ((*preview.actions)[1].find("Wintun"), std::string::npos);
#endif

  ASSERT_TRUE(app_->Connect(Request()).ok());
  ASSERT_TRUE(WaitState("connected"));
  // The argument false asks for a real repair, which is refused for as long as the connection is
  // up.
  EXPECT_EQ(app_->RepairNetwork(false).second.message(), "network repair requires a disconnected VPN");
  EXPECT_EQ(app_->GetNetworkExitSnapshot().code, "unsupported_platform");
}

TEST_F(GUIAppTest, FailedCleanupKeepsTheSessionHeld) {
  Script({.blockConnect = false, .disconnectError = Error::New("routes stuck"), .runOutlivesDisconnect = false});
  ASSERT_TRUE(app_->Connect(Request()).ok());
  ASSERT_TRUE(WaitState("connected"));
  ASSERT_TRUE(app_->Disconnect().ok());
  // The log line shows that the failed attempt has been handled, so the state read next is the one
  // it left behind.
  ASSERT_TRUE(recorder_.WaitLog("Disconnect failed: routes stuck"));
  GUIState state = app_->GetState();
  EXPECT_EQ(state.Status, "error");
  EXPECT_TRUE(state.CleanupRequired);
  EXPECT_EQ(app_->Connect(Request()).message(), "VPN cleanup must be retried before connecting");
  // Even the dry run is refused here, with the same text as Connect: the held session has to be
  // cleaned up first.
  EXPECT_EQ(app_->RepairNetwork(true).second.message(), "VPN cleanup must be retried before connecting");
}

// A quit preparation that lands behind the shutdown is answered, not left waiting on a
// loop that has ended.
TEST_F(GUIAppTest, QuitPreparationQueuedBehindShutdownIsAnswered) {
  Script({.blockConnect = false, .disconnectError = Error(), .runOutlivesDisconnect = false, .blockDisconnect = true});
  ASSERT_TRUE(app_->Connect(Request()).ok());
  ASSERT_TRUE(WaitState("connected"));
  // Runs on its own thread because shutdown does not return while Disconnect is blocked. The
  // copied pointer keeps the controller alive for the thread.
  std::thread shutdown([app = app_] { (void)app->shutdown(); });
  ASSERT_TRUE(Session(0)->WaitDisconnectEntered());  // the loop is inside the shutdown command

  // Shared with the detached thread, which may still be using the promise after the test body has
  // returned.
  auto quit = std::make_shared<std::promise<Error>>();
  std::future<Error> answer = quit->get_future();
  // Detached: before the fix the call never returns, and the test must still end.
  std::thread([app = app_, quit] { quit->set_value(app->prepareQuit()); }).detach();
  // The sleep makes the intended order likely but cannot guarantee it, so the check at the end
  // accepts either answer.
  std::this_thread::sleep_for(100ms);  // room for the command to reach the queue
  Session(0)->ReleaseDisconnect();
  shutdown.join();
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready) << "prepareQuit still waits";
  // The shutdown closed the controller first, so there is nothing left to clean up; a
  // preparation that raced past that check is refused by the closed queue instead.
  const Error err = answer.get();
  EXPECT_TRUE(!err || err.message() == "GUI controller is shut down") << err.message();
}

// Quit during a connection attempt cancels the attempt on its own thread, shows the
// restoring state and still cleans up; a pending resume reconnection is dropped.
TEST_F(GUIAppTest, QuitWhileConnectingCancelsTheAttemptAndRestores) {
  Script({.blockConnect = true, .disconnectError = Error(), .runOutlivesDisconnect = false});
  ASSERT_TRUE(app_->Connect(Request()).ok());
  ASSERT_TRUE(Session(0)->WaitConnectEntered());
  // Shared with the emitter thread, which may still deliver after the test body ends.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<GUIState> states;
  };
  auto seen_states = std::make_shared<Seen>();
  // Takes the place of the recorder, which would drop the message text that this test looks for.
  app_->setStateEmitter([seen_states](const GUIState& state) {
    std::lock_guard<std::mutex> lock(seen_states->mu);
    seen_states->states.push_back(state);
    seen_states->cv.notify_all();
  });
  // Runs on another thread so that the wait for its result can have a limit.
  auto done = std::async(std::launch::async, [app = app_] { return app->prepareQuit(); });
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "the connect attempt was not cancelled";
  EXPECT_FALSE(done.get());
  // Emission is asynchronous: the restoring state may still be on its way to the page.
  std::unique_lock<std::mutex> lock(seen_states->mu);
  // The predicate scans everything recorded so far, so a restoring state delivered before this
  // wait began is found as well.
  EXPECT_TRUE(seen_states->cv.wait_for(lock, kWait, [&] {
    const std::vector<GUIState>& seen = seen_states->states;
    return std::any_of(seen.begin(), seen.end(), [](const GUIState& s) {
      return s.Status == "disconnecting" && s.Message == "Restoring network settings before exit...";
    });
  }));
  EXPECT_EQ(app_->GetState().Status, "disconnected");
}

// A state change waiting beside a stream of log lines reaches the page first.
TEST_F(GUIAppTest, StateIsDeliveredBeforeWaitingLogLines) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<std::string> order;
  // The "gate" line keeps the emitter thread inside this callback, so the 50 lines and the state
  // emission queued later are all waiting when it is released. The gate returns before it adds
  // anything to order.
  app_->setLogEmitter([&](const GUILogEntry& e) {
    std::unique_lock<std::mutex> lock(mu);
    if (e.Message == "gate") {
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });  // holds the emitter thread
      return;
    }
    order.push_back("log");
    cv.notify_all();
  });
  app_->emitLog("info", "gate");
  {
    // The emitter thread has to be held before more is queued, or it could deliver log lines
    // before the state emission exists.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
  }
  for (int i = 0; i < 50; ++i) app_->emitLog("info", "line " + std::to_string(i));
  app_->setStateEmitter([&](const GUIState&) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back("state");
    cv.notify_all();
  });  // queues one emission of the current record
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  std::unique_lock<std::mutex> lock(mu);
  // 50 log lines and one state make 51. Waiting for all of them means that no recorded delivery is
  // still to come when the first entry is checked.
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return order.size() == 51u; }));
  EXPECT_EQ(order.front(), "state");
  // Released before shutdown so that an emitter call still in progress can take mu and finish.
  lock.unlock();
  app_->shutdown();  // the emitters above refer to this frame
}

}  // namespace
}  // namespace velora
