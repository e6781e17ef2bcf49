/*
 * Drives the real runner against a fake worker program whose start mode and script text choose how
 * it behaves, so each failure path goes through real pipes and process exits. Most tests build a
 * runner with FakeRunner, call Run with scripts from its allowed list and then check what Close
 * reports. Errors are matched by exact text where a single cause is expected, and by search where
 * several may be joined.
 */
#include "desktop/network/routesync/route_sync_worker_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop/foundation/os/system_programs.h"
#include "desktop/network/routesync/fake_route_worker.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Encoding is repeatable, so a command built here at Run time matches the one authorised from the
// same text.
gatewayCommand Script(const std::string& text) { return gatewayPowerShell(text); }

struct Stages {
  std::vector<std::string> seen;
};

// A runner over the fake worker started in `mode`, authorised for `scripts`.
std::unique_ptr<routeSyncWindowsApplyRunner> FakeRunner(const std::vector<std::string>& scripts,
                                                        const std::string& mode = "ready", Stages* stages = nullptr,
                                                        Ctx apply = Context::Background()) {
  std::vector<gatewayCommand> allowed;
  for (const std::string& s : scripts) allowed.push_back(Script(s));
  // The callback keeps a raw pointer to stages, and the runner's destructor may still log through
  // it, so a Stages object must be declared before the runner that uses it.
  auto runner = std::make_unique<routeSyncWindowsApplyRunner>(
      apply, allowed, [stages](const std::string& stage, Clock::time_point) {
        if (stages) stages->seen.push_back(stage);
      });
  // Replacing the seam after construction works because the process is not started until the first
  // accepted Run. Authorisation still uses the real PowerShell path.
  runner->command = [mode] { return gatewayCommand{routesynctest::FakeRouteWorkerPath(), {mode}, ""}; };
  return runner;
}

// A second copy of the runner's file-local text, so a change of wording there shows up as a
// failure here.
const char* const kRetired = "route worker is closed or failed; commands are never retried";

TEST(RouteSyncWorkerRunner, RunsAuthorisedCommandsInOneWorker) {
  Stages stages;
  auto runner = FakeRunner({"echo first", "echo second", "echo "}, "ready", &stages);
  CommandOutput a = runner->Run(Context::Background(), Script("echo first"));
  ASSERT_FALSE(a.error) << a.error.message();
  EXPECT_EQ(a.output, "first");
  // Same purpose, other text: refused without touching the worker.
  CommandOutput outside = runner->Run(Context::Background(), Script("echo first "));
  EXPECT_EQ(outside.error.message(), "command is outside this Apply's route worker capability");
  CommandOutput b = runner->Run(Context::Background(), Script("echo second"));
  ASSERT_FALSE(b.error) << b.error.message();
  EXPECT_EQ(b.output, "second");
  CommandOutput empty = runner->Run(Context::Background(), Script("echo "));
  ASSERT_FALSE(empty.error) << empty.error.message();
  EXPECT_EQ(empty.output, "");
  EXPECT_FALSE(runner->Close());
  // Three commands ran but there is a single start stage, which shows that they shared one process
  // and that the refused command did not restart it.
  EXPECT_EQ(stages.seen, (std::vector<std::string>{"route_grant_worker_start", "route_grant_worker_close"}));
  EXPECT_EQ(runner->Run(Context::Background(), Script("echo first")).error.message(), kRetired);
}

TEST(RouteSyncWorkerRunner, CommandsOfAnotherShapeAreRefused) {
  auto runner = FakeRunner({"echo x"});
  gatewayCommand input = Script("echo x");
  input.Input = "y";
  gatewayCommand bare = Script("echo x");
  bare.Program = "powershell.exe";
  gatewayCommand six = Script("echo x");
  six.Args.push_back("-X");
  // Each command has an authorised script but a wrong wrapper, so the payload alone is not enough.
  // Both joined messages must be present: the shape error and the capability error.
  for (const gatewayCommand& c : {input, bare, six}) {
    Error err = runner->Run(Context::Background(), c).error;
    EXPECT_NE(err.message().find("route worker accepts only internal encoded PowerShell commands"), std::string::npos);
    EXPECT_NE(err.message().find("command is outside this Apply's route worker capability"), std::string::npos);
  }
  // The same runner still accepts the proper form, so refusals before sending do not retire it.
  EXPECT_EQ(runner->Run(Context::Background(), Script("echo x")).output, "x");
  EXPECT_FALSE(runner->Close());
}

TEST(RouteSyncWorkerRunner, ExchangeFailuresKillTheWorkerForGood) {
  struct Case {
    std::string mode, script, want;
  };
  // The cases cover the three stages of an exchange: the ready line, a command that reports its
  // own failure, and a reply that does not fit the request.
  const std::vector<Case> cases = {
      {"bad-ready", "echo x", "invalid route worker ready frame"},
      {"ready", "fail Route ownership changed; refusing deletion",
       "Windows route command: Route ownership changed; refusing deletion"},
      {"ready", "repeat x", "route worker response identity or status changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.script);
    auto runner = FakeRunner({c.script, "echo later"}, c.mode);
    EXPECT_EQ(runner->Run(Context::Background(), Script(c.script)).error.message(), c.want);
    // "echo later" is authorised, so only the earlier failure can be the reason for this refusal.
    EXPECT_EQ(runner->Run(Context::Background(), Script("echo later")).error.message(), kRetired);
    (void)runner->Close();
  }
}

TEST(RouteSyncWorkerRunner, RequestOverTheTimeLimitIsKilled) {
  auto runner = FakeRunner({"echo first", "sleep 20000", "echo later"});
  // The worker is started (slow under emulation) before the short limit applies.
  ASSERT_FALSE(runner->Run(Context::Background(), Script("echo first")).error);
  // Run reads the limit on each call, so this affects the next request only; the worker is already
  // up and its start does not use up the 300 ms.
  runner->requestTimeout = 300ms;
  Error err = runner->Run(Context::Background(), Script("sleep 20000")).error;
  EXPECT_NE(err.message().find("route worker response is missing"), std::string::npos) << err.message();
  // The kill makes the read end without a line, and the deadline error is joined in so that
  // callers can tell a timeout from a worker that died by itself.
  EXPECT_TRUE(err.Is(kErrDeadlineExceeded));
  EXPECT_EQ(runner->Run(Context::Background(), Script("echo later")).error.message(), kRetired);
  // A killed worker's exit status is not reported again at Close.
  EXPECT_FALSE(runner->Close());
}

TEST(RouteSyncWorkerRunner, EndOfTheApplyKillsARunningRequest) {
  Ctx apply = Context::WithCancel(Context::Background());
  auto runner = FakeRunner({"echo first", "sleep 20000"}, "ready", nullptr, apply);
  ASSERT_FALSE(runner->Run(Context::Background(), Script("echo first")).error);
  // Cancels from another thread because Run blocks in the read. The request's own context is never
  // cancelled, so the hook on the Apply context has to stop the 20-second sleep well before the
  // 15-second request limit.
  std::thread cancel([apply] {
    std::this_thread::sleep_for(300ms);
    apply->Cancel();
  });
  Error err = runner->Run(Context::Background(), Script("sleep 20000")).error;
  cancel.join();
  EXPECT_TRUE(err.Is(kErrCanceled)) << err.message();
  // The worker was killed, yet Close succeeds: the exit status is left out once a request has
  // failed.
  EXPECT_FALSE(runner->Close());
}

TEST(RouteSyncWorkerRunner, OneWorkerServesAtMost2048Requests) {
  auto runner = FakeRunner({"echo n"});
  for (int i = 1; i <= 2048; ++i) {
    CommandOutput out = runner->Run(Context::Background(), Script("echo n"));
    ASSERT_FALSE(out.error) << i << ": " << out.error.message();
  }
  // Request 2049 is refused by the counter before anything is written. That refusal counts as a
  // failure, so request 2050 gets the retired message instead.
  EXPECT_EQ(runner->Run(Context::Background(), Script("echo n")).error.message(),
            "route worker request limit exceeded");
  EXPECT_EQ(runner->Run(Context::Background(), Script("echo n")).error.message(), kRetired);
  (void)runner->Close();
}

TEST(RouteSyncWorkerRunner, CloseReportsWhatTheWorkerDidBesidesAnswering) {
  struct Case {
    std::string mode, script, want;
  };
  // In each case the command itself succeeds, so the fault can be seen only when Close drains and
  // joins the worker.
  const std::vector<Case> cases = {
      {"ready", "stderr", "route worker wrote unexpected stderr"},
      {"chatter", "echo x", "route worker returned an unsolicited response"},
      {"linger", "echo x", "route worker did not exit after Apply; killed and joined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.script);
    auto runner = FakeRunner({c.script}, c.mode);
    // Keeps the "linger" case short: its worker is killed 300 ms after Close begins instead of
    // after the default second.
    runner->exitGrace = 300ms;
    CommandOutput out = runner->Run(Context::Background(), Script(c.script));
    ASSERT_FALSE(out.error) << out.error.message();
    Error closed = runner->Close();
    EXPECT_NE(closed.message().find(c.want), std::string::npos) << closed.message();
    // Problems are reported once; a second Close returns success even when the first one did not.
    EXPECT_FALSE(runner->Close());
  }
}

TEST(RouteSyncWorkerRunner, CloseWithoutAWorkerAndAnUnavailableProcess) {
  Stages stages;
  auto idle = FakeRunner({"echo x"}, "ready", &stages);
  EXPECT_FALSE(idle->Close());
  EXPECT_FALSE(idle->Close());
  // Without a worker the close stage is still logged, but only once, since the second Close
  // returns before reaching the log.
  EXPECT_EQ(stages.seen, (std::vector<std::string>{"route_grant_worker_close"}));

  auto none = FakeRunner({"echo x"});
  // An empty description makes start() fail before any process exists, so fail() and Close must
  // cope with a null process_.
  none->command = [] { return std::optional<gatewayCommand>(); };
  EXPECT_EQ(none->Run(Context::Background(), Script("echo x")).error.message(), "route worker process is unavailable");
  EXPECT_EQ(none->Run(Context::Background(), Script("echo x")).error.message(), kRetired);
  EXPECT_FALSE(none->Close());

  Ctx ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  auto late = FakeRunner({"echo x"}, "ready", nullptr, ended);
  // The Apply had ended before the first Run, so the context check returns the cancellation and no
  // worker is started.
  EXPECT_TRUE(late->Run(Context::Background(), Script("echo x")).error.Is(kErrCanceled));
  EXPECT_FALSE(late->Close());
}

// Checks the script as text and does not run it, so limits and messages that must agree with the
// C++ side cannot drift unnoticed.
TEST(RouteSyncWorkerRunner, WorkerScriptKeepsTheProtocol) {
  const std::string script = routeSyncWorkerScript();
  for (const char* text : {R"({"id":0,"ok":true,"output":"","error":""})", "Invalid route worker request size",
                           "Invalid route worker request identity", "Invalid route worker script",
                           "Unexpected route worker command output type", "Route worker command output is too large",
                           "Route worker command failed; diagnostic exceeded limit", "90000", "2048", "65536",
                           "12000000", "Import-Module NetTCPIP"}) {
    EXPECT_NE(script.find(text), std::string::npos) << text;
  }
  // The worker itself is an internal encoded command like the ones it runs.
  EXPECT_TRUE(routeSyncWorkerEncodedCommand(gatewayPowerShell(script), windowsPowerShellPath()).ok());
}

}  // namespace
}  // namespace velora
