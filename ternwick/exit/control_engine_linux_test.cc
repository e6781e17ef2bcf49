/*
 * Runs the control engine against an in-process HTTPS double of the control service, with loopback
 * paths and scripted sessions. EngineRig owns the double, the engine and the thread that runs it,
 * and records the updates the engine emits. Tests queue commands or failures on the double, wait
 * for a matching update or session report, then check what the service saw. The back-off and the
 * error mapping are also tested directly, without a rig.
 */
#include "ternwick/exit/control_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ternwick/controlapi/errors.h"
#include "ternwick/exit/loopback_path_test_util.h"
#include "ternwick/packetgateway/native_socket_test_util.h"
#include "testsupport/file_text.h"
#include "testsupport/exit_control_endpoints.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsReply;

// Hands out a new path on each call, because the engine closes its path at the end of a generation
// and asks for another.
class LoopbackNetwork : public NetworkProvider {
 public:
  Result<std::shared_ptr<NetworkPath>> Acquire(const Ctx&) override {
    return std::shared_ptr<NetworkPath>(std::make_shared<LoopbackPath>());
  }
};

// Returns the identity and token it was given, so a refresh always succeeds and changes nothing.
class SameGrant : public DeviceRefresher {
 public:
  Result<DeviceGrant> Refresh(const Ctx&, const DeviceIdentity& identity, const std::string& token,
                              const std::shared_ptr<NetworkPath>&) override {
    return DeviceGrant{identity, token};
  }
};

// A session handler that serves until its context ends, or ends by itself after `serve`.
class ScriptedSessions : public SessionHandler {
 public:
  SessionResult RunSession(const Ctx& ctx, const SessionRequest& request) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      started++;
      // Written with the count under the lock, since this method runs on a worker thread.
      lastUser = request.Account.Username;
    }
    // Reports the same byte counts as the final result below, so a test sees 100 in and 200 out
    // whether it looks during the session or after it.
    request.Progress({100, 200});
    // With a serve time the session ends by itself or earlier if ctx ends; with zero it lasts
    // until the engine cancels it, which the revocation and stop tests rely on.
    if (serve > 0ms) {
      ctx->WaitFor(serve);
    } else {
      ctx->Wait();
    }
    SessionResult r;
    r.Stage = "forwarding";
    r.Authenticated = true;
    r.BytesIn = 100;
    r.BytesOut = 200;
    r.PacketsIn = 3;
    r.PacketsOut = 4;
    r.Code = code;
    return r;
  }
  // Read under the lock: the session ran on a worker, and the test learns of its end
  // only through the control double's sockets, which order nothing for the race checker.
  int Started() {
    std::lock_guard<std::mutex> lock(mu);
    return started;
  }
  std::mutex mu;
  int started = 0;
  std::string lastUser;
  std::chrono::milliseconds serve{0};
  std::string code;
};

// A list with one account whose lease, account, user name and default address match those in
// CommandJSON. Passing another address makes the next sync disagree with a session already open.
std::string AccountJSON(const std::string& assigned = "10.8.0.2") {
  return R"([{"lease_id":"lease-1","account_id":"acct-1","username":"alice",)"
         R"("password_verifier":"nt-hash:00112233445566778899aabbccddeeff","auth_protocol":"mschapv2",)"
         R"("assigned_ip":")" + assigned + R"(","server_ip":"10.8.0.1","dns_servers":["1.1.1.1"],"max_sessions":1,)"
         R"("expires_at":"2099-01-01T00:00:00Z"}])";
}

// Opens a session for the account above. The session ID is a parameter because a repeated one must
// start nothing, and the expiry is one so that a test can send a value the engine refuses.
std::string CommandJSON(const std::string& session, int64_t expires_ms = 5000) {
  return R"({"command":"SSTP_SESSION_OPEN","session_id":")" + session +
         R"(","lease_id":"lease-1","account_id":"acct-1","gateway_id":"gateway-1","device_id":"device-1",)"
         R"("assigned_ip":"10.8.0.2","username":"alice","middle_data_host":"127.0.0.1","middle_data_port":9,)"
         R"("one_time_token":"ott-1","expires_in_ms":)" + std::to_string(expires_ms) +
         R"(,"stream_type":"sstp","public_certificate_sha256":")" + std::string(64, 'a') + "\"}";
}

// Member order matters: service is built from pki and control from service, so they must be
// declared in this order, and they are destroyed in reverse.
struct EngineRig {
  tunneltest::TestPki pki;
  testsupport::HttpsServiceDouble service{pki};
  testsupport::ExitControlEndpoints control{service, [] {
                                              testsupport::ExitControlSettings s;
                                              // The double holds a poll for 100 ms, far below the
                                              // 2 s poll limit set in the constructor.
                                              s.poll_hold = 100ms;
                                              return s;
                                            }()};
  std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();
  std::shared_ptr<Engine> engine;
  RunEnvironment env;
  std::mutex mu;
  std::vector<Update> updates;
  Ctx ctx = Context::WithCancel(Context::Background());
  Error result;
  std::thread runner;

  EngineRig() {
    ControlOptions options;
    options.Sessions = sessions;
    options.Refresher = std::make_shared<SameGrant>();
    options.Network = std::make_shared<LoopbackNetwork>();
    options.RootCAs = testsupport::ReadFileText(pki.ca_file());
    // Shortened intervals keep the tests quick: the cadence is 300 ms instead of 20 s, and the
    // first retry comes after 75 to 125 ms instead of about a second.
    options.Timing.cadence = 300ms;
    options.Timing.poll = 2s;
    options.Timing.freshness = 5s;
    options.Timing.watch = 50ms;
    options.Timing.request = 2s;
    options.Timing.backoffUnit = 100ms;
    engine = NewControlEngine(options);
    env.RunID = "run";
    env.Identity = DeviceIdentity{"key", "owner", "device-1", service.base_url(), "ref", WallClock::now() + 1h};
    env.DeviceToken = "device-token";
    // Serves the first generation only; later ones get their path from LoopbackNetwork.
    env.Network = std::make_shared<LoopbackPath>();
    env.Scope = "platform_pool";
    env.Changes = std::make_shared<Mailbox<std::string>>();
    control.SetAccounts(AccountJSON());
  }
  // Also covers a test that leaves early on a failed ASSERT: the thread uses the members and must
  // be joined before they are destroyed.
  ~EngineRig() { Stop(); }
  void Start() {
    runner = std::thread([this] {
      // Updates arrive on the runner thread while the test thread reads them, hence the lock.
      result = engine->Run(ctx, env, [this](const Update& u) {
        std::lock_guard<std::mutex> lock(mu);
        updates.push_back(u);
      });
    });
  }
  // May be called again after the thread has been joined, as the destructor does after an explicit
  // Stop.
  void Stop() {
    ctx->Cancel();
    if (runner.joinable()) runner.join();
  }
  // Does not cancel, so it returns only when the engine ends the run itself. The result is read
  // after the join, which orders it after the write on the runner thread.
  Error Wait() {
    if (runner.joinable()) runner.join();
    return result;
  }
  std::optional<Update> Last() {
    std::lock_guard<std::mutex> lock(mu);
    if (updates.empty()) return std::nullopt;
    return updates.back();
  }
  // Searches the whole history and not just the latest update, so a state that passed between two
  // looks is still found. A predicate must therefore be one that no earlier update meets.
  bool WaitFor(const std::function<bool(const Update&)>& pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mu);
        for (const Update& u : updates) {
          if (pred(u)) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Gives up after 5 s and then answers from the reports that have arrived by that time.
  bool WaitReports(size_t n) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (control.reports().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return control.reports().size() >= n;
  }
};

// Missing Sessions is checked before the other inputs, so empty options give protocol_unavailable.
// With Sessions set, the missing Refresher gives invalid_options.
TEST(ExitControlEngine, RefusesBadInputsAtOnce) {
  RunEnvironment env;
  ControlOptions none;
  EXPECT_EQ(NewControlEngine(none)->Run(Context::Background(), env, [](const Update&) {}).message(),
            "protocol_unavailable");
  ControlOptions some;
  some.Sessions = std::make_shared<ScriptedSessions>();
  EXPECT_EQ(NewControlEngine(some)->Run(Context::Background(), env, [](const Update&) {}).message(), "invalid_options");
}

TEST(ExitControlEngine, ServesACommandReportsItAndGoesOfflineOnStop) {
  EngineRig rig;
  rig.sessions->serve = 200ms;
  rig.Start();
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "ready"; }));
  rig.control.QueueCommand(CommandJSON("sess-1"));
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "in_use" && u.Sessions == 1; }));
  ASSERT_TRUE(rig.WaitReports(1));
  EXPECT_NE(rig.control.reports()[0].find(R"("reason":"session_closed")"), std::string::npos) << rig.control.reports()[0];
  EXPECT_NE(rig.control.reports()[0].find(R"("bytes_out":200)"), std::string::npos);
  // The same session ID again starts nothing.
  rig.control.QueueCommand(CommandJSON("sess-1"));
  // Several poll holds of 100 ms fit into this pause, giving the engine time to fetch the repeated
  // command before the count is checked.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.sessions->Started(), 1);
  rig.Stop();
  // A stop requested through the context is a normal end, so Run returns no error.
  EXPECT_FALSE(rig.result);
  EXPECT_EQ(rig.control.offline_count(), 1);
  EXPECT_EQ(rig.Last()->BytesOut, 200u);
  EXPECT_TRUE(rig.control.violations().empty()) << rig.control.violations()[0];
}

// Without Retry-After the first delay would be at most 125 ms here, so reaching ready no sooner
// than 2 s shows that the header set the wait.
TEST(ExitControlEngine, A429WithRetryAfterIsWaitedOutThenTheSyncSucceeds) {
  EngineRig rig;
  HttpsReply slow = HttpsReply::Json(429, "{}");
  slow.headers.emplace_back("Retry-After", "2");
  rig.control.Fail("sync", slow);
  const auto start = std::chrono::steady_clock::now();
  rig.Start();
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "reconnecting" && u.Code == "backend_unavailable"; }));
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "ready"; }, 6s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

// Each case makes the service answer in a way that is final, and Wait returns only because the
// engine gives up by itself. For example, 404 has no entry of its own in ControlError and becomes
// protocol_rejected.
TEST(ExitControlEngine, FailuresThatRetryingCannotCureEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(EngineRig&)> script;
    std::string code;
  } cases[] = {
      {"heartbeat 401", [](EngineRig& r) { r.control.Fail("heartbeat", HttpsReply::Json(401, "{}")); },
       "authorization_revoked"},
      {"sync 404", [](EngineRig& r) { r.control.Fail("sync", HttpsReply::Json(404, "{}")); }, "protocol_rejected"},
      {"expires_in_ms 15001", [](EngineRig& r) { r.control.QueueCommand(CommandJSON("sess-9", 15001)); },
       "protocol_rejected"},
      {"no fencing", [](EngineRig& r) { r.control.Fail("capabilities", HttpsReply::Json(405, "{}")); },
       "backend_capability_required"},
  };
  for (const Case& c : cases) {
    EngineRig rig;
    c.script(rig);
    rig.Start();
    Error err = rig.Wait();
    EXPECT_EQ(PublicCode(err), c.code) << c.name << ": " << err.message();
    // The offline notice is expected once in the other cases; nothing is checked about it when the
    // capabilities request fails.
    if (std::string(c.name) != "no fencing") {
      EXPECT_EQ(rig.control.offline_count(), 1) << c.name;
    }
  }
}

// The session has no serve time, so only the engine can end it. The new address reaches the engine
// with a later sync, and the report must name the revocation as the reason.
TEST(ExitControlEngine, ASyncThatChangesTheAssignedAddressStopsTheSession) {
  EngineRig rig;
  rig.Start();
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "ready"; }));
  rig.control.QueueCommand(CommandJSON("sess-2"));
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "in_use"; }));
  rig.control.SetAccounts(AccountJSON("10.8.0.9"));
  ASSERT_TRUE(rig.WaitReports(1));
  EXPECT_NE(rig.control.reports()[0].find(R"("reason":"authorization_revoked")"), std::string::npos)
      << rig.control.reports()[0];
  // The byte count tells this update from the ready one before the session, which the history
  // still holds.
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "ready" && u.Sessions == 0 && u.BytesIn == 100; }));
}

TEST(ExitControlEngine, StopDuringASessionReportsUserStoppedThenGoesOffline) {
  EngineRig rig;
  rig.Start();
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "ready"; }));
  rig.control.QueueCommand(CommandJSON("sess-3"));
  ASSERT_TRUE(rig.WaitFor([](const Update& u) { return u.State == "in_use"; }));
  const auto start = std::chrono::steady_clock::now();
  rig.Stop();
  // The session would otherwise run without end, so a quick stop shows that cancelling the run
  // reaches it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // No waiting is needed: Stop has joined the runner, and a generation waits for its tasks before
  // it ends.
  ASSERT_EQ(rig.control.reports().size(), 1u);
  EXPECT_NE(rig.control.reports()[0].find(R"("reason":"user_stopped")"), std::string::npos);
  EXPECT_EQ(rig.control.offline_count(), 1);
}

// The sixth step would be 32 units but is capped at 20, so with a 1000 ms unit it must lie between
// 15 s and 25 s.
TEST(ExitControlEngine, BackoffDelaysDoubleToTwentyUnitsWithJitter) {
  Backoff b(std::chrono::milliseconds(1000));
  const int64_t base[] = {1, 2, 4, 8, 16, 20, 20};
  for (int64_t s : base) {
    const auto d = b.Next(Error::New("x"));
    EXPECT_GE(d, std::chrono::milliseconds(s * 750));
    EXPECT_LE(d, std::chrono::milliseconds(s * 1250));
  }
  Backoff floor;
  // A first delay is at most 1.25 s with the default unit, so 120 s can come only from
  // Retry-After.
  EXPECT_GE(floor.Next(controlapi::NewHTTPError(429, 120s)), 120s);
  EXPECT_TRUE(floor.notBefore().has_value());
}

// Covers the order of the checks: an attached code first, then the known control errors, then the
// HTTP status. A transport failure matches none of them and ends in the retryable default, while
// success gives an empty code.
TEST(ExitControlEngine, ControlErrorTable) {
  struct Case {
    Error err;
    std::string code;
    bool retry;
  } cases[] = {
      {Error(), "", false},
      {CodeError("physical_network_changed"), "physical_network_changed", true},
      {CodeError("identity_conflict"), "identity_conflict", false},
      {controlapi::kErrCapabilityRequired, "backend_capability_required", false},
      {controlapi::kErrCertificateRejected, "protocol_rejected", false},
      {controlapi::NewHTTPError(401, 0s), "authorization_revoked", false},
      {controlapi::NewHTTPError(403, 0s), "administrator_disabled", false},
      {controlapi::NewHTTPError(409, 0s), "runtime_replaced", false},
      {controlapi::NewHTTPError(428, 0s), "backend_capability_required", false},
      {controlapi::NewHTTPError(429, 0s), "backend_unavailable", true},
      {controlapi::NewHTTPError(418, 0s), "protocol_rejected", false},
      {controlapi::NewHTTPError(503, 0s), "backend_unavailable", true},
      {controlapi::kErrTransportFailed, "backend_unavailable", true},
  };
  for (const Case& c : cases) {
    auto [code, retry] = ControlError(c.err);
    EXPECT_EQ(code, c.code) << c.err.message();
    EXPECT_EQ(retry, c.retry) << c.err.message();
  }
}

}  // namespace
}  // namespace velora::ternwick::exit
