/*
 * Drives a real network exit host through sign-in, start, stop, refresh, suspension, restore and
 * shutdown, over an HTTPS account service double, in-memory credentials and a scripted engine. The
 * fixture owns the store, the network and the engine and lends them to the host, so a second host
 * over the same store plays a program restart. Results are read from the host's snapshots, the
 * stored state and the engine's record of its runs. Runs and supervision proceed on other threads,
 * so a test first polls for a lasting state and then checks the rest.
 */
#include "ternwick/host/network_exit_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/host/device_identity.h"
#include "ternwick/host/host_test_util.h"
#include "ternwick/state/memory_credentials_test_util.h"
#include "testsupport/exit_account_endpoints.h"
#include "testsupport/https_service_double.h"
#include "testsupport/temp_dir.h"

#include <nlohmann/json.hpp>

namespace velora::ternwick::host {
namespace {

using namespace std::chrono_literals;
using testsupport::ExitAccountEndpoints;
using testsupport::HttpsServiceDouble;

// The 64 repeated digits have the length of a SHA-256 in hex; the table for Resolve swaps them for
// 'd' to play another machine.
const std::string kHardware = "windows-hw-sha256-" + std::string(64, 'c');

// Reports "ready" and serves until its run ends or the physical network changes, or
// ends at once with `endCode`.
class fakeEngine : public exit::Engine {
 public:
  // Records the identity and token first, so a run that fails at once is still counted. An ending
  // code returns before any update, so such a run does not report ready.
  Error Run(const Ctx& ctx, const exit::RunEnvironment& env, const std::function<void(const exit::Update&)>& update) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      runs.push_back(env.Identity);
      tokens.push_back(env.DeviceToken);
    }
    // Read without `mu`, so a test sets endCode while no run is active. The queue below is read
    // under the lock and takes precedence.
    std::string end = endCode;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Takes one queued end per run: with two codes queued, the first two runs fail with them and
      // the third falls back to endCode.
      if (!endCodes.empty()) {
        end = endCodes.front();
        endCodes.pop_front();
      }
    }
    if (!end.empty()) return exit::CodeError(end);
    update(exit::Update{std::string(exit::kStateReady), "", 0, 0, 0});
    // Serves until the run ends; a changed physical network ends it as the engine does.
    while (env.Changes) {
      // Take blocks this thread until a change arrives or the run's token ends. An empty result
      // means the token ended, which is a normal stop without a code; changes other than the
      // network one keep the loop serving.
      std::optional<std::string> change = env.Changes->Take(ctx);
      if (!change) return Error();
      if (*change == "network_changed") return exit::CodeError(exit::kPhysicalNetworkChanged);
    }
    (void)ctx->Wait();
    return Error();
  }
  // Empty keeps a run ready until it is stopped; a code ends each run that finds the queue empty,
  // restarts included.
  std::string endCode;
  std::deque<std::string> endCodes;  // the ends of the next runs, before endCode
  std::mutex mu;
  // Filled together with tokens under one lock, so the same index in both describes one run and
  // the size is the number of runs started.
  std::vector<exit::DeviceIdentity> runs;
  std::vector<std::string> tokens;
};

// Opened in binary so that comparisons see the exact bytes on disk. A file that cannot be opened
// reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { makeHost(); }

  // Builds a host over the fixture's current store, network and engine; a test that replaces one
  // of them calls this again for the change to take effect. Passing null for the sessions gives a
  // host that has no session handler.
  void makeHost(std::shared_ptr<exit::SessionHandler> sessions = std::make_shared<unusedSessions>()) {
    // Destroys the old host before the new one exists: its destructor joins the background tasks,
    // so two hosts do not work on the shared store and engine at the same time.
    host_.reset();
    HostSeams seams;
    seams.engine = engine_;
    // Looked up at each call, so setNow changes the time of a host that is already built. The
    // lambda captures the fixture and can run on the host's threads, hence the lock.
    seams.now = [this] {
      std::lock_guard<std::mutex> lock(nowMu_);
      return now_ ? *now_ : accountapi::timeNow();
    };
    host_ = newNetworkExitHost(store_, network_,
                               [this](const Ctx&) -> Result<std::string> {
                                 std::lock_guard<std::mutex> lock(nowMu_);
                                 // An empty value plays a machine whose hardware lookup fails,
                                 // which is different from one that reports another identity.
                                 if (hardware_.empty()) return Error::New("no identity source");
                                 return hardware_;
                               },
                               std::move(sessions), std::make_shared<freeLock>(), pki_.ca_file(), seams);
  }

  // The user name carries blanks and a tab on purpose: the sign-in test expects the stored label
  // to be plain "alice".
  NetworkExitLoginRequest request(const std::string& password = "secret") const {
    return {service_.base_url(), "  alice \t", password, "Windows Corvel"};
  }

  // Reads through the store rather than the host, so it shows what was persisted. A failed read
  // marks the test as failed and yields an empty state, because a fatal assertion cannot be used
  // in a function that returns a value.
  state::exitStoredState stored() {
    auto s = store_->metadata(ctx_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : state::exitStoredState{};
  }

  std::string key() {
    auto s = stored();
    return s.Identity ? s.Identity->key() : "";
  }

  // Gives up after 500 polls of 10 ms, about 5 seconds. A state that comes and goes between two
  // polls can be missed, so wait for states that last.
  bool waitState(std::string_view state) {
    for (int i = 0; i < 500; ++i) {
      if (host_->snapshot().State == state) return true;
      std::this_thread::sleep_for(10ms);  // polling the runtime's published snapshot
    }
    return false;
  }

  void setHardware(std::string hw) {
    std::lock_guard<std::mutex> lock(nowMu_);
    hardware_ = std::move(hw);
  }
  // An empty optional returns the host to the real clock.
  void setNow(std::optional<accountapi::SysTime> t) {
    std::lock_guard<std::mutex> lock(nowMu_);
    now_ = t;
  }

  // Members are built in this order: the service needs the certificates and the account endpoints
  // need the service.
  tunneltest::TestPki pki_;
  HttpsServiceDouble service_{pki_};
  ExitAccountEndpoints account_{service_};
  testsupport::TempDir dir_;
  // Shared with the store, so a test can remove credentials behind the store's back while the
  // state file still refers to them.
  std::shared_ptr<state::memoryCredentials> creds_ = std::make_shared<state::memoryCredentials>();
  // Outlives the hosts that makeHost replaces, which carries a sign-in and a run request over to
  // the next one.
  std::shared_ptr<state::networkExitStore> store_ =
      std::make_shared<state::networkExitStore>(dir_ / "data/network-exit-v1.json", creds_);
  std::shared_ptr<loopbackNetwork> network_ = std::make_shared<loopbackNetwork>();
  std::shared_ptr<fakeEngine> engine_ = std::make_shared<fakeEngine>();
  std::mutex nowMu_;
  std::string hardware_ = kHardware;
  std::optional<accountapi::SysTime> now_;
  Ctx ctx_ = Context::Background();
  // Declared last so that it is destroyed first: its tasks may still call the lambdas that use
  // `nowMu_`, `now_` and `hardware_`.
  std::shared_ptr<networkExitHost> host_;
};

TEST_F(HostTest, LoginSignsInRegistersAndKeepsNoSecretInTheStateFile) {
  auto info = host_->login(ctx_, request());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->SignedIn);
  EXPECT_EQ(info->AccountLabel, "alice");
  EXPECT_EQ(info->OwnerID, "owner-1");
  EXPECT_EQ(info->DeviceID, "device-1");
  EXPECT_EQ(info->APIBase, service_.base_url());
  EXPECT_EQ(account_.hardware_id(), kHardware);
  EXPECT_EQ(account_.device_name(), "Windows Corvel");
  // Searches the raw text instead of parsed fields, so a leaked value is found wherever it was
  // written.
  const std::string file = slurp(dir_ / "data/network-exit-v1.json");
  for (const char* secret : {"secret", "login-token", "sstp-1", "tunnel-1"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(stored().Identity->ControlURL, "https://control.example");
}

// A malformed origin is refused without dialling and leaves the run ready, while an acceptable one
// stops the run before the service is tried. In both cases the wish to run is gone afterwards.
TEST_F(HostTest, LoginOriginsTable) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  struct row {
    const char* name;
    std::string base;
    Error want;
    std::string dialled;  // the one address dialled, "" for none
    std::string_view stateAfter;
  } rows[] = {
      {"plain http", "http://127.0.0.1:1", exitcodes::kInvalidOptions, "", exit::kStateReady},
      {"a path", service_.base_url() + "/api", exitcodes::kInvalidOptions, "", exit::kStateReady},
      {"empty base: the default origin", "", exitcodes::kBackendUnavailable, "exit-account.kestrune.net:8443",
       exit::kStateOff},
  };
  for (const row& r : rows) {
    // The first two rows leave their run ready, so in the next row this start meets an active exit
    // with the same options and must succeed and set the wish again.
    ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", true, std::nullopt).ok()) << r.name;
    ASSERT_TRUE(waitState(exit::kStateReady)) << r.name;
    ASSERT_TRUE(host_->wanted()) << r.name;
    // Drops the addresses of earlier steps, so the list below holds just what this row's sign-in
    // dialled.
    network_->dialled->clear();
    NetworkExitLoginRequest req = request();
    req.APIBase = r.base;
    auto got = host_->login(ctx_, req);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_TRUE(got.error().Is(r.want)) << r.name << ": " << got.error().message();
    // Compares the whole list, so a second dial to the same address would fail the row too.
    EXPECT_EQ(network_->dialled->list(), r.dialled.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.dialled})
        << r.name;
    EXPECT_FALSE(host_->wanted()) << r.name;
    EXPECT_EQ(host_->snapshot().State, r.stateAfter) << r.name;
  }
}

TEST_F(HostTest, LoginStopsARunningExitEvenWhenTheSignInFails) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  auto run = host_->startWithPreferences(ctx_, "platform_pool", true, std::nullopt);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(waitState(exit::kStateReady));
  // The exit is stopped before the password is judged. Unlike a plain stop, a sign-in also clears
  // the resume setting, even though the start above had set it.
  auto got = host_->login(ctx_, request("wrong"));
  EXPECT_TRUE(got.error().Is(exitcodes::kIdentityRequired)) << got.error().message();
  EXPECT_EQ(host_->snapshot().State, exit::kStateOff);
  const state::exitStoredState s = stored();
  EXPECT_FALSE(s.Requested);
  EXPECT_FALSE(s.ResumeOnLaunch);
  ASSERT_TRUE(s.Identity);  // the earlier identity stays
}

TEST_F(HostTest, LoginWithAnUnreadableCredentialFailsUntilLogout) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  // The state file still names an identity whose credential is gone. Signing in over it is
  // refused; signing out removes the identity and makes room for a new sign-in.
  creds_->entries.clear();
  auto got = host_->login(ctx_, request());
  EXPECT_TRUE(got.error().Is(exitcodes::kCredentialUnavailable)) << got.error().message();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a command that returns
  // one means it succeeded.
  EXPECT_FALSE(host_->logout(ctx_));
  EXPECT_FALSE(stored().Identity);
  auto again = host_->login(ctx_, request());
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(HostTest, LogoutMovesADamagedStateFileAside) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  const std::string path = dir_ / "data/network-exit-v1.json";
  // The temporary stream closes at the end of this statement, so the contents are on disk before
  // the sign-in reads them.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "{\"schemaVersion\":2}";
  EXPECT_TRUE(host_->login(ctx_, request()).error().Is(exitcodes::kProtocolRejected));
  std::string moved;
  EXPECT_FALSE(host_->logout(ctx_, &moved));
  // The damaged file keeps its bytes under the new name, and its old path is free for the sign-in
  // that follows.
  EXPECT_EQ(moved, path + ".damaged");
  EXPECT_EQ(slurp(moved), "{\"schemaVersion\":2}");
  EXPECT_TRUE(host_->login(ctx_, request()).ok());
}

TEST_F(HostTest, LoginKeepsTheIPv6PreferenceOnlyForTheSameIdentity) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  ASSERT_FALSE(store_->setIPv6(ctx_, true));
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  EXPECT_TRUE(stored().EnableIPv6);
  // The next sign-in yields a different device and with it a different identity, so the IPv6
  // choice falls back to off instead of carrying over.
  account_.SetDevice("device-2");
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  EXPECT_FALSE(stored().EnableIPv6);
  EXPECT_EQ(stored().Identity->DeviceID, "device-2");
}

TEST_F(HostTest, RefreshIdentityFollowsTheRuntimeState) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).ok());
  ASSERT_TRUE(waitState(exit::kStateReady));
  EXPECT_TRUE(host_->refreshIdentity(ctx_).error().Is(exitcodes::kAlreadyRunning));
  // The refusal comes before the account service is asked, so a running exit does not have its
  // token replaced by this command.
  EXPECT_EQ(account_.count("refresh"), 0);

  ASSERT_FALSE(host_->stop(ctx_));
  // Set between two runs. The code ends the next run in the auth-required state, which does not
  // count as active, so the refresh is then allowed.
  engine_->endCode = "identity_expired";
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).ok());
  ASSERT_TRUE(waitState(exit::kStateAuthRequired));
  auto info = host_->refreshIdentity(ctx_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(account_.count("refresh"), 1);
  // Sign-in stored "sstp-1"; reading "sstp-2" back shows that the renewed token reached the
  // credential store and not just the caller.
  auto token = store_->Read(ctx_, stored().Identity->tokenReference());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "sstp-2");
}

TEST_F(HostTest, ResolveTable) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  const state::exitIdentityRecord record = *stored().Identity;
  struct row {
    const char* name;
    std::string key;
    std::string hardware;
    std::optional<accountapi::SysTime> now;
    Error want;
    // A running total over the rows: the first four must resolve or fail without a refresh, and
    // the last brings it from 0 to 1.
    int refreshes;  // account service refreshes so far
  } rows[] = {
      {"another key", std::string(64, 'f'), kHardware, std::nullopt, exitcodes::kIdentityConflict, 0},
      {"another machine", record.key(), "windows-hw-sha256-" + std::string(64, 'd'), std::nullopt,
       exitcodes::kIdentityConflict, 0},
      {"no hardware identity", record.key(), "", std::nullopt, exitcodes::kIdentityConflict, 0},
      {"valid", record.key(), kHardware, std::nullopt, Error(), 0},
      {"expiring this instant", record.key(), kHardware, record.ExpiresAt, Error(), 1},
  };
  // Set after the sign-in, so `record` keeps its own expiry. The last row sets the clock to
  // exactly that instant, which already counts as expired, and the refreshed grant then lies well
  // in the future.
  account_.SetExpiry("2100-01-01T00:00:00Z");  // what a refresh hands out
  for (const row& r : rows) {
    setHardware(r.hardware);
    setNow(r.now);
    auto got = host_->Resolve(ctx_, r.key);
    // An empty Error in the table converts to false and marks a row that must succeed.
    if (r.want) {
      ASSERT_FALSE(got.ok()) << r.name;
      EXPECT_TRUE(got.error().Is(r.want)) << r.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().message();
      EXPECT_EQ(got->Key, record.key()) << r.name;
      EXPECT_EQ(got->TokenReference, "network-exit/v1/" + record.key()) << r.name;
    }
    EXPECT_EQ(account_.count("refresh"), r.refreshes) << r.name;
  }
  auto token = store_->Read(ctx_, record.tokenReference());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "sstp-2");  // the refreshed grant is stored
}

TEST_F(HostTest, RefreshWithAReplacedTokenAsksNobody) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  const exit::DeviceIdentity identity = deviceIdentityOf(*stored().Identity);
  auto path = network_->Acquire(ctx_);
  ASSERT_TRUE(path.ok());
  // The stored token is "sstp-1". A caller holding another one gets a conflict without a request
  // to the service; the call with the current token below does renew it.
  EXPECT_TRUE(host_->Refresh(ctx_, identity, "sstp-0", *path).error().Is(exitcodes::kIdentityConflict));
  EXPECT_EQ(account_.count("refresh"), 0);
  auto grant = host_->Refresh(ctx_, identity, "sstp-1", *path);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(grant->Token, "sstp-2");
  // A refresh may change the token but has to return the same identity, or a run could continue as
  // another device.
  EXPECT_TRUE(grant->Identity.SameIdentity(identity));
}

TEST_F(HostTest, StartRefusalsTable) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  struct row {
    const char* name;
    std::string scope;
    Error want;
  } rows[] = {
      {"scope platform", "platform", exitcodes::kInvalidOptions},
      {"empty scope", "", exitcodes::kInvalidOptions},
  };
  for (const row& r : rows) {
    EXPECT_TRUE(host_->startWithPreferences(ctx_, r.scope, true, std::nullopt).error().Is(r.want)) << r.name;
    EXPECT_FALSE(stored().Requested) << r.name;
  }
  // The stored sign-in carries over to this host, so the refusal comes from the missing session
  // handler and not from a missing identity.
  makeHost(nullptr);
  EXPECT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", true, std::nullopt)
                  .error()
                  .Is(exitcodes::kProtocolUnavailable));
}

// Makes a start fail while an exit is running, to show that the failed start withdraws the stored
// request and leaves the resume setting alone.
TEST_F(HostTest, AFailedStartClearsTheRequestButKeepsResumeOnLaunch) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  auto first = host_->startWithPreferences(ctx_, "platform_pool", true, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(stored().Requested);
  // The running exit was started without IPv6; a start that now asks for it conflicts.
  ASSERT_FALSE(store_->setIntent(ctx_, key(), false, true));
  // Works because the request was cleared just before: the store refuses this change while a run
  // is requested. Both writes bypass the host, so its runtime keeps running without IPv6.
  ASSERT_FALSE(store_->setIPv6(ctx_, true));
  // Empty options mean the stored ones, here resume on and IPv6 on, and the latter differs from
  // the active run.
  auto second = host_->startWithPreferences(ctx_, "platform_pool", std::nullopt, std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(exit::CodeOf(second.error()), "identity_conflict");
  EXPECT_FALSE(stored().Requested);
  EXPECT_TRUE(stored().ResumeOnLaunch);
}

TEST_F(HostTest, StopWhenNothingRunsClearsTheIntent) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  // Written straight to the store, this leaves a request with no run behind it, as after a program
  // that closed while sharing.
  ASSERT_FALSE(store_->setIntent(ctx_, key(), true, true));
  EXPECT_FALSE(host_->stop(ctx_));
  EXPECT_FALSE(stored().Requested);
  EXPECT_TRUE(stored().ResumeOnLaunch);
  EXPECT_FALSE(host_->stop(ctx_));  // signed out or not, a stop succeeds
}

TEST_F(HostTest, StopEndsASignInThatWaitsForTheService) {
  account_.HoldLogin();
  // A placeholder until the thread assigns the real result; it is read after the join, so it needs
  // no lock.
  Result<NetworkExitIdentityInfo> got = Error::New("not returned");
  std::thread signIn([&] { got = host_->login(Context::WithTimeout(ctx_, 30s), request()); });
  // Makes sure the request is in flight, so the stop meets a sign-in that waits and not one that
  // has yet to begin.
  ASSERT_TRUE(service_.WaitCount("/api/login", 1, 10s));
  // The sign-in holds the command lock while it waits, so the stop has to cancel the pending
  // operation before it can get that lock.
  EXPECT_FALSE(host_->stop(ctx_));
  signIn.join();  // before the service answers: the sign-in gave up on the stop
  account_.Release();
  // A cancelled sign-in reports the service as unavailable, and nothing of it is stored.
  EXPECT_TRUE(got.error().Is(exitcodes::kBackendUnavailable)) << got.error().message();
  EXPECT_FALSE(stored().Identity);
}

// Ending an operation must release just its own registration. Here the first one ends after the
// second has registered, and if that cleared the second's cancel function, the next cancelPending
// would have nothing to end.
TEST_F(HostTest, PendingOperationEpochs) {
  auto [first, firstDone] = host_->operation(ctx_);
  host_->cancelPending();
  EXPECT_TRUE(first->Done());
  auto [second, secondDone] = host_->operation(ctx_);
  firstDone();  // the older command ends: the newer one stays cancellable
  EXPECT_FALSE(second->Done());
  host_->cancelPending();
  EXPECT_TRUE(second->Done());
  secondDone();
  auto [third, thirdDone] = host_->operation(ctx_);
  ASSERT_FALSE(host_->shutdown(ctx_, false));
  EXPECT_TRUE(third->Done());  // the host's end ends every operation
  thirdDone();
}

// With recording on, the request survives for an exit that is wanted, resumes at launch and did
// not end with a terminal code; rows two and three each break one of these conditions.
TEST_F(HostTest, ShutdownRecordsTheResumeIntentTable) {
  struct row {
    const char* name;
    bool resumeOnLaunch;
    std::string endCode;  // the run's end; "" keeps it ready
    bool record;
    bool wantRequested;
  } rows[] = {
      {"wanted, resumes, running", true, "", true, true},
      {"ended by identity_expired", true, "identity_expired", true, false},
      {"not resuming at launch", false, "", true, false},
  };
  for (const row& r : rows) {
    engine_->endCode = r.endCode;
    // The previous row closed its host for good, so each row needs a new one; the store is shared
    // and the new sign-in replaces what the last row left.
    makeHost();
    ASSERT_TRUE(host_->login(ctx_, request()).ok()) << r.name;
    ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", r.resumeOnLaunch, std::nullopt).ok()) << r.name;
    ASSERT_TRUE(waitState(r.endCode.empty() ? exit::kStateReady : exit::kStateAuthRequired)) << r.name;
    EXPECT_FALSE(host_->shutdown(Context::WithTimeout(ctx_, 3s), r.record)) << r.name;
    EXPECT_EQ(stored().Requested, r.wantRequested) << r.name;
    EXPECT_EQ(stored().ResumeOnLaunch, r.resumeOnLaunch) << r.name;
  }
}

TEST_F(HostTest, ShutdownWithoutTheRecordFlagWritesNothingAndClosesTheHost) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).ok());
  ASSERT_TRUE(waitState(exit::kStateReady));
  const std::string before = slurp(dir_ / "data/network-exit-v1.json");
  EXPECT_FALSE(host_->shutdown(Context::WithTimeout(ctx_, 3s), false));
  // The start stored a run request, and equal bytes mean it is still there, so the next launch can
  // see it.
  EXPECT_EQ(slurp(dir_ / "data/network-exit-v1.json"), before);
  EXPECT_TRUE(host_->login(ctx_, request()).error().Is(exitcodes::kClosed));
  EXPECT_TRUE(host_->refreshIdentity(ctx_).error().Is(exitcodes::kClosed));
  EXPECT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).error().Is(exitcodes::kClosed));
  EXPECT_FALSE(host_->shutdown(Context::WithTimeout(ctx_, 3s), false));  // a second close is harmless
}

TEST_F(HostTest, ARunUsesTheStoredIdentityAndItsDeviceToken) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).ok());
  ASSERT_TRUE(waitState(exit::kStateReady));
  // The engine appends on its own thread, so the lock is held while the vectors are read.
  std::lock_guard<std::mutex> lock(engine_->mu);
  ASSERT_EQ(engine_->runs.size(), 1u);
  EXPECT_EQ(engine_->runs[0].Key, key());
  EXPECT_EQ(engine_->runs[0].DeviceID, "device-1");
  EXPECT_EQ(engine_->tokens[0], "sstp-1");
}


// ---- supervision and lifecycle ----

size_t engineRuns(fakeEngine& engine) {
  // Supervision can start a run while a test counts, so the size is read under the engine's lock.
  std::lock_guard<std::mutex> lock(engine.mu);
  return engine.runs.size();
}

// Polls for about 5 seconds, like waitState, for conditions that a snapshot does not show. The
// condition runs on the test's thread and may take locks, so the caller must not hold them.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(HostTest, SupervisionRestartsARunThatEndedForTheNetwork) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  {
    std::lock_guard<std::mutex> lock(engine_->mu);
    // Queued before the start. Runs one and two end with these codes, and the third finds the
    // queue empty and stays ready, which is why the test waits for three runs.
    engine_->endCodes = {"physical_network_changed", "backend_unavailable"};
  }
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, true).ok());
  // Two ends the network or the backend caused, then a run that stays ready.
  ASSERT_TRUE(waitFor([&] { return engineRuns(*engine_) >= 3; }));
  ASSERT_TRUE(waitState(exit::kStateReady));
  EXPECT_TRUE(host_->wanted());
  EXPECT_TRUE(stored().Requested);
  std::lock_guard<std::mutex> lock(engine_->mu);
  for (const exit::DeviceIdentity& run : engine_->runs) EXPECT_EQ(run.Key, key());
}

TEST_F(HostTest, SupervisionGivesUpOnAFailureThatNeedsTheUser) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  // Would end a restarted run in the same way, so a restart would show up as a second recorded
  // run.
  engine_->endCode = "authorization_revoked";
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", true, std::nullopt).ok());
  ASSERT_TRUE(waitFor([&] { return !stored().Requested; }));
  // Checked right after the stored request disappears, so the wish in memory has to be cleared no
  // later than the stored one.
  EXPECT_FALSE(host_->wanted());
  EXPECT_TRUE(stored().ResumeOnLaunch);  // kept for the user's next start
  EXPECT_EQ(host_->snapshot().Code, "authorization_revoked");
  // Nothing restarts it: the supervision's ticks pass without another run.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(engineRuns(*engine_), 1u);
}

TEST_F(HostTest, SuspendStopsTheRunShowsReconnectingAndWakeStartsItAgain) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).ok());
  ASSERT_TRUE(waitState(exit::kStateReady));
  host_->notify("resumed");  // no suspension before it: ignored
  host_->notify("suspending");
  host_->notify("suspending");  // already suspended: ignored
  // The run stops; users see a reconnecting exit with no sessions while it sleeps.
  ASSERT_TRUE(waitState(exit::kStateReconnecting));
  // The wish to run is still set at this point, so the suspension alone must hold the supervision
  // back.
  std::this_thread::sleep_for(1200ms);  // a supervision tick passes without a restart
  EXPECT_EQ(engineRuns(*engine_), 1u);
  EXPECT_EQ(host_->snapshot().Sessions, 0);
  EXPECT_TRUE(host_->wanted());
  EXPECT_TRUE(stored().Requested);
  host_->notify("resumed");
  // Waits for exactly two runs: one before the suspension and one after the wake.
  ASSERT_TRUE(waitFor([&] { return engineRuns(*engine_) == 2; }));
  ASSERT_TRUE(waitState(exit::kStateReady));
}

TEST_F(HostTest, RestoreAtLaunchTable) {
  struct row {
    const char* name;
    bool resumeOnLaunch;
    bool suspended;
    bool wantWanted;
    size_t wantRuns;  // right after restore
  } rows[] = {
      {"requested and resuming", true, false, true, 1},
      {"requested, not resuming", false, false, false, 0},
      {"resuming while asleep: the wake starts it", true, true, true, 0},
  };
  for (const row& r : rows) {
    // A new engine starts its run count at zero. The old host holds its own reference to the
    // previous engine until makeHost destroys it.
    engine_ = std::make_shared<fakeEngine>();
    makeHost();
    ASSERT_TRUE(host_->login(ctx_, request()).ok()) << r.name;
    ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", r.resumeOnLaunch, std::nullopt).ok()) << r.name;
    ASSERT_TRUE(waitState(exit::kStateReady)) << r.name;
    // The program closes while sharing and opens again.
    ASSERT_FALSE(host_->shutdown(Context::WithTimeout(ctx_, 3s), false)) << r.name;
    // Replaced again after the shutdown, so the count below covers the restored run and leaves out
    // the one before closing.
    engine_ = std::make_shared<fakeEngine>();
    makeHost();
    // Must come before the restore: the wish is then set while no run starts, and the wake further
    // down starts it.
    if (r.suspended) host_->notify("suspending");
    EXPECT_FALSE(host_->restore(ctx_)) << r.name;
    EXPECT_EQ(host_->wanted(), r.wantWanted) << r.name;
    // Only a row that expects a run has a state to wait for; the others check the count as soon as
    // restore returns.
    if (r.wantRuns == 1) {
      ASSERT_TRUE(waitState(exit::kStateReady)) << r.name;
    }
    EXPECT_EQ(engineRuns(*engine_), r.wantRuns) << r.name;
    if (r.suspended) {
      host_->notify("resumed");
      EXPECT_TRUE(waitState(exit::kStateReady)) << r.name;
    }
  }
}

TEST_F(HostTest, ResumeSettingTable) {
  EXPECT_TRUE(host_->setResume(ctx_, true).Is(exitcodes::kIdentityRequired));  // signed out
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).ok());
  // Allowed while the exit runs: it changes the resume setting and leaves the stored request as it
  // was.
  EXPECT_FALSE(host_->setResume(ctx_, true));
  EXPECT_TRUE(stored().ResumeOnLaunch);
  EXPECT_TRUE(stored().Requested);  // unchanged
  EXPECT_FALSE(host_->setResume(ctx_, false));
  EXPECT_FALSE(stored().ResumeOnLaunch);
  ASSERT_FALSE(host_->shutdown(Context::WithTimeout(ctx_, 3s), false));
  EXPECT_TRUE(host_->setResume(ctx_, true).Is(exitcodes::kClosed));
  EXPECT_EQ(host_->snapshot().Code, "closed");  // an off exit of a closed host
}

TEST_F(HostTest, DiagnosticsNameStateAndCountersButNoIdentity) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", true, std::nullopt).ok());
  ASSERT_TRUE(waitState(exit::kStateReady));
  // The history is filled by the supervision, which can lag behind the snapshot that waitState
  // saw, so the ready event is awaited separately.
  ASSERT_TRUE(waitFor([&] { return !host_->history().empty() && host_->history().back().State == "ready"; }));
  auto text = host_->diagnostics(ctx_, DiagnosticsBuild{"1.2.31", "abc123", "2026-12-17T00:00:00Z"});
  ASSERT_TRUE(text.ok()) << text.error().message();
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->back(), '\n');
  // Together with the line above, this requires one final newline and not two.
  EXPECT_NE(text->at(text->size() - 2), '\n');
  // The ordered parser keeps the keys as written, so the comparison below checks their order as
  // well as their names.
  const auto doc = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "HostVersion", "SDKVersion", "GitCommit", "BuildTime",
                                            "Platform", "Snapshot", "Requested", "ResumeOnLaunch",
                                            "CredentialCleanupRequired", "Events"}));
  EXPECT_EQ(doc["Snapshot"]["state"], "ready");
  EXPECT_EQ(doc["Requested"], true);
  EXPECT_EQ(doc["ResumeOnLaunch"], true);
  ASSERT_TRUE(doc["Events"].is_array());
  EXPECT_LE(doc["Events"].size(), 64u);
  // Looks for identity values, tokens and the account name anywhere in the text, so a leak through
  // an event or a nested field fails too.
  for (const std::string& secret : {key(), std::string("owner-1"), std::string("device-1"), std::string("sstp-1"),
                                    std::string("tunnel-1"), std::string("alice"), kHardware}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
}

TEST_F(HostTest, DiagnosticsOfADamagedStateFileAreRefused) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  {
    std::ofstream damaged(dir_ / "data/network-exit-v1.json", std::ios::trunc);
    // Valid JSON in which the identity is a number instead of a record, so the refusal has to come
    // from checking the shape and not from a parse error.
    damaged << "{\"schemaVersion\": 1, \"identity\": 7}";
  }
  auto text = host_->diagnostics(ctx_, DiagnosticsBuild{});
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(exitcodes::kProtocolRejected)) << text.error().message();
}

TEST_F(HostTest, HistoryKeepsTheNewest64Snapshots) {
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  // Every start and stop publishes; 40 rounds give well over 64 events.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).ok());
    ASSERT_TRUE(waitState(exit::kStateReady));
    ASSERT_FALSE(host_->stop(ctx_));
    // Stop can return before the supervision has taken in the last snapshot, so the history is
    // polled.
    ASSERT_TRUE(waitFor([&] {
      auto h = host_->history();
      return !h.empty() && h.back().State == "off";
    }));
  }
  const std::vector<exit::Snapshot> history = host_->history();
  // Forty rounds give at least a ready and an off snapshot each, 80 in total, so the limit of 64
  // must have dropped the oldest.
  ASSERT_EQ(history.size(), 64u);
  // Strictly rising sequence numbers show oldest-first order without duplicates, also after old
  // entries were dropped.
  for (size_t i = 1; i < history.size(); ++i) EXPECT_LT(history[i - 1].Sequence, history[i].Sequence);
}

// A provider that also implements the watch interface, which the host has to discover on the
// provider it was given. Every call returns the same mailbox, so the test can publish into the one
// the host is watching.
class watchingNetwork : public loopbackNetwork, public NetworkWatch {
 public:
  Result<std::shared_ptr<physical::ChangeMailbox>> Watch(const Ctx&) override {
    ++watches;
    return changes;
  }
  std::atomic<int> watches{0};
  const std::shared_ptr<physical::ChangeMailbox> changes = std::make_shared<physical::ChangeMailbox>();
};

TEST_F(HostTest, MonitoringWatchesOnceAndANetworkChangeRestartsAWantedExit) {
  auto watching = std::make_shared<watchingNetwork>();
  // The host from SetUp holds the plain network, so the replacement takes effect with the makeHost
  // below.
  network_ = watching;
  makeHost();
  host_->startMonitoring();
  host_->startMonitoring();
  EXPECT_EQ(watching->watches, 1);
  ASSERT_TRUE(host_->login(ctx_, request()).ok());
  ASSERT_TRUE(host_->startWithPreferences(ctx_, "platform_pool", false, std::nullopt).ok());
  ASSERT_TRUE(waitState(exit::kStateReady));
  // The change travels from this mailbox through the host to the runtime and reaches the engine as
  // "network_changed". The engine ends the run with the network code, and since the exit is still
  // wanted, the supervision starts run two.
  watching->changes->publish(physical::EnvironmentChange::kNetworkChanged);
  // The runtime ends the run for the changed network and the supervision starts it again.
  ASSERT_TRUE(waitFor([&] { return engineRuns(*engine_) >= 2; }));
  EXPECT_TRUE(waitState(exit::kStateReady));
}

}  // namespace
}  // namespace velora::ternwick::host
