// The controller's network-exit methods with a recording host and without one. Also run
// under ThreadSanitizer by scripts/test.sh (the page's calls come from several threads).
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/gui/gui_app.h"
#include "ternwick/exit/codes.h"
#include "ternwick/exitcodes/public_codes.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Records each command with the limit its token carries, and fails them with `fail`.
class RecordingHost : public NetworkExitHost {
 public:
  // One recorded command. The limit is the time the token had left when the call arrived, not the
  // limit it was made with.
  struct Call {
    std::string what;
    Clock::duration limit{};  // 0 for a token without a deadline
  };

  // A null token is recorded with a limit of 0.
  void notify(const std::string& change) override { record("notify " + change, nullptr); }
  Error shutdown(const Ctx& ctx, bool record_resume) override {
    // record locks mu_ itself, so it has to finish before the lock below is taken; the mutex is
    // not recursive.
    record(std::string("shutdown ") + (record_resume ? "record" : "keep"), ctx);
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    // Wakes watch, which returns once no published change is left.
    changed_.notify_all();
    return Error();
  }
  // Not recorded, so reading the state leaves the exact call counts in the tests undisturbed.
  NetworkExitSnapshot snapshot() override {
    NetworkExitSnapshot s;
    s.state = "ready";
    return s;
  }
  Result<NetworkExitIdentityInfo> identity(const Ctx& ctx) override { return info("identity", ctx); }
  Result<NetworkExitIdentityInfo> login(const Ctx& ctx, const NetworkExitLoginRequest& r) override {
    // The password is left out of the recorded text.
    return info("login " + r.APIBase + " " + r.Account + " " + r.DeviceName, ctx);
  }
  Result<NetworkExitIdentityInfo> refreshIdentity(const Ctx& ctx) override { return info("refresh", ctx); }
  Error logout(const Ctx& ctx, std::string* moved_aside) override {
    // mu_ is held from here on, so the call goes to recordLocked; record would lock the same mutex
    // twice.
    std::lock_guard<std::mutex> lock(mu_);
    // Filled in whether or not the call then fails, so the path and the error are independent of
    // each other.
    if (moved_aside) *moved_aside = movedAside;
    return recordLocked("logout", ctx);
  }
  std::string movedAside;  // set before the test's calls
  Result<std::string> startWithPreferences(const Ctx& ctx, const std::string& scope, std::optional<bool> resume,
                                           std::optional<bool> ipv6) override {
    // Three texts for three cases, so a test can tell a setting that was not given from one that
    // was switched off.
    auto text = [](std::optional<bool> b) { return b ? (*b ? "on" : "off") : "unset"; };
    // A set Error counts as true, so the run ID is returned only when no failure was asked for.
    if (Error err = record("start " + scope + " resume=" + text(resume) + " ipv6=" + text(ipv6), ctx)) return err;
    return std::string("run-1");
  }
  Error stop(const Ctx& ctx) override { return record("stop", ctx); }
  void beginClosing() override { record("beginClosing", nullptr); }
  Error setIPv6(const Ctx& ctx, bool on) override { return record(std::string("ipv6 ") + (on ? "on" : "off"), ctx); }
  Error setResume(const Ctx& ctx, bool on) override {
    return record(std::string("resume ") + (on ? "on" : "off"), ctx);
  }
  void startLifecycle() override { record("startLifecycle", nullptr); }
  // Calls `changed` once per publish() until shutdown.
  void watch(const std::function<void()>& changed) override {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Counting the changes, rather than relying on the wakeup, keeps two quick publishes as two
      // calls, even if they come before the watch begins.
      changed_.wait(lock, [&] { return closed_ || pending_ > 0; });
      // The wait ends with nothing pending only after shutdown. Changes still pending at shutdown
      // are delivered first.
      if (pending_ == 0) return;
      --pending_;
      // The callback runs unlocked, so it can call back into this host and does not hold up
      // publish or the recording of other calls.
      lock.unlock();
      changed();
      lock.lock();
    }
  }
  Result<std::string> diagnostics(const Ctx& ctx) override {
    if (Error err = record("diagnostics", ctx)) return err;
    // A fixed text, which the export tests compare with the file byte for byte.
    return std::string("{\n  \"schemaVersion\": 1\n}\n");
  }
  void publish() {
    {
      // The count is raised under the lock that watch waits with, so the change cannot slip in
      // between its check and its sleep.
      std::lock_guard<std::mutex> lock(mu_);
      ++pending_;
    }
    changed_.notify_all();
  }

  // Returns a copy, so a test can walk through it while other threads still record.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Stays in force for every later recorded call until it is replaced. A default Error restores
  // success.
  void failWith(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(err);
  }

 private:
  Error record(std::string what, const Ctx& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    return recordLocked(std::move(what), ctx);
  }
  // Requires mu_ to be held. The call is stored before the failure is returned, so failed commands
  // appear in the list too.
  Error recordLocked(std::string what, const Ctx& ctx) {
    Clock::duration limit{};
    // The time left is a little below the limit given, since some has passed since the token was
    // made. A null token, or one without a deadline, keeps 0.
    if (ctx && ctx->Deadline()) limit = *ctx->Deadline() - Clock::now();
    calls_.push_back({std::move(what), limit});
    return fail_;
  }
  // Shared by the three calls that answer with an identity; success is always a signed-in one.
  Result<NetworkExitIdentityInfo> info(std::string what, const Ctx& ctx) {
    if (Error err = record(std::move(what), ctx)) return err;
    NetworkExitIdentityInfo i;
    i.SignedIn = true;
    return i;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  Error fail_;
  // Changes published but not yet passed to the watch callback.
  int pending_ = 0;
  bool closed_ = false;
};

// Each of the seven page methods as the page calls it; the error text, "" for success.
struct pageMethod {
  const char* name;
  // Reduces each method to its Error, so that one loop can check them all whatever they return on
  // success.
  std::function<Error(GUIApp&)> call;
};

const std::vector<pageMethod>& pageMethods() {
  // Built once, on first use. C++ makes that initialization safe when several threads arrive
  // together, as in the thread test. The order matters: other tests match their expectations to it
  // and count on the export being last.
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
      {"SetNetworkExitIPv6", [](GUIApp& a) { return a.SetNetworkExitIPv6(true); }},
      {"SetNetworkExitResumeOnLaunch", [](GUIApp& a) { return a.SetNetworkExitResumeOnLaunch(false); }},
      {"ExportNetworkExitDiagnostics",
       [](GUIApp& a) {
         // Kept for the whole run, so repeated calls replace the same file.
         static testsupport::TempDir dir;
         return a.ExportNetworkExitDiagnostics(dir / "diagnostics.json").error();
       }},
  };
  return methods;
}

TEST(GUIAppWithoutNetworkExitTest, EveryMethodAnswersUnsupportedPlatform) {
  // Default options carry no host, so networkExit_ stays null in the controller.
  std::shared_ptr<GUIApp> app = NewGUIAppWithOptions(GUIAppOptions{});
  for (const pageMethod& m : pageMethods()) {
    const Error err = m.call(*app);
    // The message and the code are compared separately: the page shows the text, and that text
    // must be nothing but the code.
    EXPECT_EQ(err.message(), "unsupported_platform") << m.name;
    EXPECT_EQ(ternwick::exit::CodeOf(err), "unsupported_platform") << m.name;
  }
  // The snapshot has no error to return, so the missing host shows in its code while the state
  // reads as off.
  const NetworkExitSnapshot s = app->GetNetworkExitSnapshot();
  EXPECT_EQ(s.state, "off");
  EXPECT_EQ(s.code, "unsupported_platform");
  EXPECT_EQ(s.schemaVersion, 1);
  EXPECT_EQ(s.sdkVersion, "0.1.0-p4.1");
  app->shutdown();
}

// The capability check needs no host: the plain record never probes, the probe's
// outcome is its code, and the record keeps the exit's own platform on every build.
TEST(GUIAppWithoutNetworkExitTest, TheCapabilityCheckAnswersWithoutAHost) {
  std::shared_ptr<GUIApp> app = NewGUIAppWithOptions(GUIAppOptions{});
  const ternwick::exitcheck::NetworkExitInfo plain = app->GetNetworkExitInfo();
  // Compared as a whole string, so the order of the fields and the absence of extra ones are fixed
  // as well.
  EXPECT_EQ(plain.MarshalJSON(),
            R"({"schemaVersion":1,"sdkVersion":"0.1.0-p4.1","platform":"windows","scope":"platform_pool",)"
            R"("state":"off","canStart":false,"physicalNetworkAvailable":false,)"
            R"("requiredBackendCapability":"runtime_fencing_v1","code":""})");
  const ternwick::exitcheck::NetworkExitInfo probed = app->CheckNetworkExit();
  EXPECT_EQ(probed.Platform, "windows");
  // The result depends on the machine running the test, so the fields are checked against each
  // other: starting is possible exactly when there is no code.
  EXPECT_EQ(probed.CanStart, probed.Code.empty()) << probed.Code;
  EXPECT_EQ(probed.PhysicalNetworkAvailable, probed.CanStart);
  EXPECT_TRUE(probed.Code.empty() || probed.Code == "physical_network_unavailable" ||
              probed.Code == "physical_network_changed")
      << probed.Code;
  app->shutdown();
}

class GUIAppNetworkExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GUIAppOptions options;
    options.networkExit = host;
    app = NewGUIAppWithOptions(std::move(options));
  }
  // Some tests shut the controller down themselves, so this may be the second call.
  void TearDown() override { app->shutdown(); }

  // The test keeps its own reference, so the recorded calls can still be read after the controller
  // has shut down.
  const std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<GUIApp> app;
};

TEST_F(GUIAppNetworkExitTest, EachMethodReachesItsCommandUnderItsOwnLimit) {
  // In the order of pageMethods, without the export at the end, because the two lists are compared
  // by index.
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
      {"ipv6 on", 3s},
      {"resume off", 3s},
  };
  for (const pageMethod& m : pageMethods()) EXPECT_FALSE(m.call(*app)) << m.name;
  std::vector<RecordingHost::Call> calls = host->calls();
  // The diagnostics read has no limit of its own (it only reads the state file).
  ASSERT_EQ(calls.back().what, "diagnostics");
  // The duration's zero value is what recordLocked leaves for a token without a deadline.
  EXPECT_EQ(calls.back().limit, Clock::duration{});
  // Removed so that the remaining calls line up with wants one to one.
  calls.pop_back();
  ASSERT_EQ(calls.size(), std::size(wants));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, wants[i].what);
    // The time left must lie within one second below the limit. For login that is more than 29 and
    // at most 30 seconds, which tells it from the 15 and 3 second limits and leaves room for a
    // slow machine.
    EXPECT_LE(calls[i].limit, wants[i].limit) << wants[i].what;
    EXPECT_GT(calls[i].limit, wants[i].limit - 1s) << wants[i].what;
  }
  EXPECT_EQ(app->GetNetworkExitSnapshot().state, "ready");
  app->shutdown();
  // An ordinary shutdown asks the host to record the resume state, not to keep the old one.
  EXPECT_EQ(host->calls().back().what, "shutdown record");
}

TEST_F(GUIAppNetworkExitTest, ErrorsReachThePageAsTheirBareCode) {
  // The rows cover a plain code, a code inside a wrapping message, and an error with no code at
  // all.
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
    // Replaces the failure of the previous row, so one controller serves them all.
    host->failWith(r.fail);
    for (const pageMethod& m : pageMethods()) EXPECT_EQ(m.call(*app).message(), r.want) << r.name << " " << m.name;
  }
}

TEST_F(GUIAppNetworkExitTest, SigningOutOfADamagedStateSaysWhereTheFileWent) {
  // Only the moved file is set and no failure, so the sign-out succeeds and the warning is the one
  // sign of what happened.
  host->movedAside = "/data/network-exit-v1.json.damaged";
  EXPECT_FALSE(app->LogoutNetworkExit());
  const std::vector<GUILogEntry> logs = app->GetRecentLogs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Level, "warn");
  EXPECT_NE(logs.back().Message.find("/data/network-exit-v1.json.damaged"), std::string::npos);
}

TEST_F(GUIAppNetworkExitTest, CallsFromManyThreadsEachReachTheHost) {
  std::vector<std::thread> threads;
  // Eight threads take entries 0 to 7 of the nine methods, so each calls a different one and the
  // diagnostics export is not among them.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      const pageMethod& m = pageMethods()[static_cast<size_t>(i) % pageMethods().size()];
      EXPECT_FALSE(m.call(*app)) << m.name;
      (void)app->GetNetworkExitSnapshot();
    });
  }
  for (std::thread& t : threads) t.join();
  // Each method reaches the host exactly once, and the snapshot reads are not recorded, so eight
  // threads give eight calls.
  EXPECT_EQ(host->calls().size(), 8u);
}


TEST_F(GUIAppNetworkExitTest, EachSuspendAndResumeReachesTheHostOnce) {
  // Windows reports one sleep through the power registration and the session window's
  // broadcasts, and a resume as two broadcasts.
  for (int i = 0; i < 2; ++i) app->notifySystemSuspend();
  // Repeated notices of one kind collapse into the first. The two suspends and four resumes make
  // one pair.
  for (int i = 0; i < 4; ++i) app->notifySystemResume();
  // The second pair shows that the controller takes a new suspend after a resume, rather than
  // reporting just once in its lifetime.
  app->notifySystemSuspend();
  app->notifySystemResume();
  std::vector<std::string> notes;
  for (const RecordingHost::Call& call : host->calls()) {
    // Keeps only the entries that begin with the prefix, so other commands do not affect the
    // comparison.
    if (call.what.rfind("notify ", 0) == 0) notes.push_back(call.what);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"notify suspending", "notify resumed", "notify suspending",
                                             "notify resumed"}));
}

TEST(GUIAppNetworkExitDiagnosticsTest, ExportTable) {
  testsupport::TempDir dir;
  struct row {
    const char* name;
    std::string path;
    std::function<Result<std::string>()> dialog;  // none: no dialog
    // The failure the host gives when the diagnostics are read; a default Error lets the read
    // succeed.
    Error hostFails;
    const char* want;  // "" for success
  } rows[] = {
      {"a given path", dir / "given.json", nullptr, Error(), ""},
      {"the dialog's path", "", [&] { return Result<std::string>(dir / "chosen.json"); }, Error(), ""},
      {"no path and no dialog", "", nullptr, Error(), "invalid_options"},
      {"the dialog cancelled", "", [] { return Result<std::string>(std::string()); }, Error(), "invalid_options"},
      {"the dialog failed", "", [] { return Result<std::string>(Error::New("no display")); }, Error(),
       "credential_unavailable"},
      {"a damaged state file", dir / "damaged.json", nullptr, ternwick::exitcodes::kProtocolRejected,
       "protocol_rejected"},
      {"an unwritable path", dir / "missing/folder/x.json", nullptr, Error(), "credential_unavailable"},
  };
  for (const row& r : rows) {
    // A new host and controller for each row, so no dialog or failure carries over.
    auto host = std::make_shared<RecordingHost>();
    host->failWith(r.hostFails);
    GUIAppOptions options;
    options.networkExit = host;
    std::shared_ptr<GUIApp> app = NewGUIAppWithOptions(std::move(options));
    GUIFileDialogs dialogs;
    // A null dialog becomes an empty function, which the export tests for before calling.
    dialogs.SaveExitDiagnostics = r.dialog;
    app->setFileDialogs(dialogs);
    Result<std::string> got = app->ExportNetworkExitDiagnostics(r.path);
    if (*r.want != '\0') {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_EQ(got.error().message(), r.want) << r.name;
    } else {
      ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().message();
      // Read through the returned path, so this also proves that the file was written where the
      // caller is told it is.
      EXPECT_EQ(testsupport::ReadFileText(*got), "{\n  \"schemaVersion\": 1\n}\n") << r.name;
    }
    app->shutdown();
  }
  // The diagnostics are read before anything is written, so the row with the damaged state must
  // not leave even an empty file.
  EXPECT_FALSE(std::filesystem::exists(dir / "damaged.json"));
}

TEST_F(GUIAppNetworkExitTest, DiagnosticsReplaceAnExistingFileWithAnOwnerOnlyOne) {
  testsupport::TempDir dir;
  const std::string path = dir / "diagnostics.json";
  // Longer than the new record, so overwriting in place without truncating would leave a tail
  // behind. The temporary stream closes at the end of the statement, before the export runs.
  std::ofstream(path) << "someone else's text that is longer than the record";
  // Opened to everyone first, so a replacement that kept the old permissions would fail the check
  // below.
  std::filesystem::permissions(path, std::filesystem::perms::all);
  ASSERT_TRUE(app->ExportNetworkExitDiagnostics(path).ok());
  EXPECT_EQ(testsupport::ReadFileText(path), "{\n  \"schemaVersion\": 1\n}\n");
#ifndef _WIN32
  // Masked to the read, write and execute bits. The expected value is 0600, the mode the export
  // passes to WriteFileAtomic.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST_F(GUIAppNetworkExitTest, LifecycleStartsOnceAndStreamsStatesToTheEmitterUntilShutdown) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> emitted;
  // Runs on the controller's watch thread and captures the locals by reference, so mu guards the
  // list and the emitter is removed before the test ends.
  app->setNetworkExitEmitter([&](const NetworkExitSnapshot& s) {
    std::lock_guard<std::mutex> lock(mu);
    emitted.push_back(s.state);
    cv.notify_all();
  });
  app->startNetworkExitLifecycle();
  app->startNetworkExitLifecycle();  // the watch runs once
  host->publish();
  host->publish();
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits for both publishes, since they are delivered on another thread. Five seconds is the
    // limit for a failure, not a delay.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return emitted.size() == 2; }));
  }
  EXPECT_EQ(emitted, (std::vector<std::string>{"ready", "ready"}));
  app->setNetworkExitEmitter(nullptr);
  // The host still calls the watch callback for this change; the callback finds an empty emitter
  // and skips it.
  host->publish();  // no emitter: nothing is sent
  app->shutdown();  // ends the watch
  EXPECT_EQ(emitted.size(), 2u);
  size_t starts = 0;
  // Each comparison adds 0 or 1. Two calls of startNetworkExitLifecycle must add up to one start.
  for (const RecordingHost::Call& c : host->calls()) starts += c.what == "startLifecycle";
  EXPECT_EQ(starts, 1u);
}

}  // namespace
}  // namespace velora
