/*
 * Checks how write errors on a VPN connection are sorted into log lines and reconnect requests,
 * and how route recovery decides which of its steps to run. Most tests build a rig whose callbacks
 * and fake adapter record what the handler does, then compare the full log, the adapter calls and
 * the reconnect reasons. The last two tests use the real system instead: a refused loopback dial
 * shows that socket errors carry the code that the sorting depends on, and a network namespace
 * exercises the system adapter steps on a real link.
 */
#include "desktop/tunnel/session/write_error_handler.h"

#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/tunnel/session/log_lines_test_util.h"
#include "internal/netio/dialer.h"
#include "internal/netio/io_errors.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

using testlog::LogLine;
using Line = testlog::LogLine;

// Stands in for the system adapter steps and records their order in `calls`. Asking for the
// command line leaves no entry, because it only produces text for the log.
struct FakeAdapterOps : AdapterRecoveryOps {
  Error check;
  // Runs inside CheckAdapter, after the call is recorded and before its result is returned, so a
  // test can change state in the middle of a recovery.
  std::function<void()> on_check;
  std::vector<std::string> calls;
  Error CheckAdapter(const std::string& name) override {
    calls.push_back("check " + name);
    if (on_check) on_check();
    return check;
  }
  std::string BringUpCommandLine(const std::string& name) override { return "up-command " + name; }
  Error BringAdapterUp(const std::string& name) override {
    calls.push_back("up " + name);
    // Fails every time: the tests still expect the route table step after it and no log line about
    // the failure, which shows that this error does not stop a recovery.
    return Error::New("ignored");
  }
  Result<std::string> RouteTable() override {
    calls.push_back("table");
    return std::string("0.0.0.0/1 dev tun0");
  }
};

// Holds the inputs a handler reads and the effects it causes. The callbacks capture `this`, so a
// rig must outlive its handlers and stay at the same address; the fields may be changed after
// Handler() because they are read on each call.
struct RecoveryRig {
  bool connected = true;
  bool live = true;
  std::vector<std::string> reconnects;
  int route_checks = 0;
  Error route_check;
  std::string tun = "tun0";
  std::shared_ptr<FakeAdapterOps> ops = std::make_shared<FakeAdapterOps>();
  testlog::LogLines rec;
  // With `network` false the route callback stays empty, which stands for a client without a
  // network manager.
  std::shared_ptr<WriteErrorHandler> Handler(bool network = true) {
    WriteErrorDeps deps;
    deps.isConnected = [this] { return connected; };
    deps.hasLiveConnection = [this] { return live; };
    deps.requestReconnect = [this](const std::string& reason) { reconnects.push_back(reason); };
    deps.tunName = [this] { return tun; };
    if (network) {
      deps.checkAndRestoreRoutes = [this] {
        ++route_checks;
        return route_check;
      };
    }
    deps.adapter = ops;
    return std::make_shared<WriteErrorHandler>(std::move(deps), rec.log());
  }
};

Error WriteError(int code, const char* text) { return NetworkErrorWithCode(Sprintf("write tcp 10.0.0.1:443: %s", text), code); }

TEST(WriteErrorHandlerTest, ClassifiesByTheSocketErrorCode) {
  const std::string suppressed = "Suppressing expected connection write error during shutdown: ";
  struct Case {
    const char* name;
    Error err;
    bool connected, live;
    std::vector<Line> lines;
    bool reconnect;
  };
  const Error refused = WriteError(ECONNREFUSED, "Connection refused");
  const Error unreachable = WriteError(ENETUNREACH, "Network is unreachable");
  const Error no_route = WriteError(EHOSTUNREACH, "NO ROUTE TO HOST");
  const Error reset = WriteError(ECONNRESET, "Connection reset by peer");
  const Error pipe = WriteError(EPIPE, "Broken pipe");
  // Carries an error kind rather than a socket code, so the time-out case covers the other way of
  // recognising an error.
  const Error timeout = NetworkError("i/o timeout", kErrIOTimeout);
  const Error nobufs = WriteError(ENOBUFS, "No buffer space available");
  // The two lines a severe error must log, in order. The first has an empty category, the second
  // has "NET".
  auto severe = [](const Error& e) {
    return std::vector<Line>{{L::kError, "", "Severe network error: " + e.message()},
                             {L::kInfo, "NET", "TCP connection disconnected, restoring network configuration before reconnect"}};
  };
  // The same refused error appears with three flag settings: it is severe only when both flags are
  // true, and suppressed when either is false.
  const Case cases[] = {
      {"refused while connected", refused, true, true, severe(refused), true},
      {"network unreachable", unreachable, true, true, severe(unreachable), true},
      {"host unreachable in any letter case", no_route, true, true, severe(no_route), true},
      {"reset on a live connection", reset, true, true, {{L::kDebug, "NET", suppressed + reset.message()}}, false},
      {"broken pipe on a live connection", pipe, true, true, {{L::kDebug, "NET", suppressed + pipe.message()}}, false},
      {"after a local disconnect began", refused, false, true, {{L::kDebug, "NET", suppressed + refused.message()}}, false},
      {"connection already closing", refused, true, false, {{L::kDebug, "NET", suppressed + refused.message()}}, false},
      {"closed locally", kErrClosedConn, true, true, {{L::kDebug, "NET", suppressed + kErrClosedConn.message()}}, false},
      {"time-out", timeout, true, true, {{L::kWarn, "NET", "Network write timeout: i/o timeout"}}, false},
      {"temporary", nobufs, true, true, {{L::kWarn, "NET", "Temporary network error: " + nobufs.message()}}, false},
      // Texts alone say nothing: without a code these are neither severe nor expected.
      {"unreachable only as text", NetworkError("write: network is unreachable"), true, true, {}, false},
      {"refused only as text", NetworkError("write: connection refused"), true, true, {}, false},
      {"success", Error(), true, true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case keeps log lines and reconnect reasons from leaking into the next
    // comparison.
    RecoveryRig rig;
    rig.connected = c.connected;
    rig.live = c.live;
    rig.Handler()->HandleNetworkWriteError(c.err);
    EXPECT_EQ(rig.rec.All(), c.lines);
    if (c.reconnect) {
      EXPECT_EQ(rig.reconnects, std::vector<std::string>{"Network write error: " + c.err.message()});
    } else {
      EXPECT_TRUE(rig.reconnects.empty());
    }
  }
}

TEST(WriteErrorHandlerTest, RouteRecoveryRunsItsStepsAtMostOncePerFiveSeconds) {
  RecoveryRig rig;
  // One handler serves both calls, since the five-second limit is remembered per handler; a new
  // one for each call would run the steps twice.
  auto handler = rig.Handler();
  handler->AttemptRouteRecovery("Triggered by read message header failure", nullptr);
  handler->AttemptRouteRecovery("Triggered by read message header failure", nullptr);
  EXPECT_EQ(rig.route_checks, 1);
  EXPECT_EQ(rig.ops->calls, (std::vector<std::string>{"check tun0", "up tun0", "table"}));
  const std::vector<Line> want = {
      {L::kWarn, "NET", "Starting route/interface recovery (trigger: Triggered by read message header failure)"},
      {L::kWarn, "NET", "Route check/restore completed"},
      {L::kDebug, "NET", "Ensuring interface UP: up-command tun0"},
      {L::kDebug, "NET", "Current route table:\n0.0.0.0/1 dev tun0"},
      {L::kDebug, "NET",
       "Skipping route recovery (trigger: Triggered by read message header failure) - already attempted within 5 seconds"},
  };
  // Comparing the whole log also proves that the skipped second attempt adds just its one debug
  // line.
  EXPECT_EQ(rig.rec.All(), want);
  EXPECT_TRUE(rig.reconnects.empty());
}

TEST(WriteErrorHandlerTest, RouteRecoveryStopsWhenTheAdapterIsGoneAndSkipsAdapterStepsWithoutOne) {
  RecoveryRig rig;
  rig.ops->check = Error::New("link tun0 not found");
  rig.Handler()->AttemptRouteRecovery("r", nullptr);
  EXPECT_EQ(rig.route_checks, 0);
  EXPECT_TRUE(rig.reconnects.empty());
  const std::vector<Line> want = {
      {L::kWarn, "NET", "Starting route/interface recovery (trigger: r)"},
      {L::kError, "", "TUN interface tun0 invalid or does not exist: link tun0 not found"},
      {L::kError, "", "Need to re-establish VPN connection"},
  };
  EXPECT_EQ(rig.rec.All(), want);

  // An empty adapter name skips the check and the bring-up, but the routes are still checked. That
  // check fails here, and the table is read all the same.
  RecoveryRig unnamed;
  unnamed.tun = "";
  unnamed.route_check = Error::New("split default missing");
  unnamed.Handler()->AttemptRouteRecovery("r", nullptr);
  EXPECT_EQ(unnamed.ops->calls, std::vector<std::string>{"table"});
  EXPECT_EQ(unnamed.route_checks, 1);

  // Without the route callback the attempt ends before its first log line and never reaches the
  // adapter.
  RecoveryRig no_network;
  no_network.Handler(false)->AttemptRouteRecovery("r", nullptr);
  EXPECT_TRUE(no_network.rec.All().empty());
  EXPECT_TRUE(no_network.ops->calls.empty());
}

TEST(WriteErrorHandlerTest, RouteRecoveryActsOnlyForItsOwnConnection) {
  // Started for a connection that already ended (torn down by a reconnect): nothing.
  RecoveryRig ended;
  Ctx gone = Context::WithCancel(Context::Background());
  gone->Cancel();
  ended.Handler()->AttemptRouteRecovery("r", gone);
  EXPECT_EQ(ended.route_checks, 0);
  EXPECT_TRUE(ended.ops->calls.empty());
  EXPECT_EQ(ended.rec.All(), (std::vector<Line>{
                                 {L::kDebug, "NET", "Route recovery (trigger: r) skipped: its connection has ended"}}));

  // The connection ends while the adapter is checked: the routes and the adapter of
  // whatever comes next are left alone.
  RecoveryRig torn;
  Ctx session = Context::WithCancel(Context::Background());
  // The check itself succeeds, so what stops the recovery here is the cancelled context, looked at
  // again after the check.
  torn.ops->on_check = [&] { session->Cancel(); };
  auto handler = torn.Handler();
  handler->AttemptRouteRecovery("r", session);
  EXPECT_EQ(torn.route_checks, 0);
  EXPECT_EQ(torn.ops->calls, std::vector<std::string>{"check tun0"});

  // A live connection gets every step.
  RecoveryRig live;
  live.Handler()->AttemptRouteRecovery("r", Context::WithCancel(Context::Background()));
  EXPECT_EQ(live.route_checks, 1);
  EXPECT_EQ(live.ops->calls, (std::vector<std::string>{"check tun0", "up tun0", "table"}));
}

TEST(WriteErrorHandlerTest, ARefusedDialCarriesItsCode) {
  // A loopback port that nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which port that was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  Result<int> dialed = NewSystemDialer()->Dial(Context::Background(), DialNetwork::kTcp, "127.0.0.1",
                                               std::to_string(ntohs(addr.sin_port)), Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(dialed.ok());
  // The error must match both the specific refusal and the general network kind.
  EXPECT_TRUE(dialed.error().Is(kErrConnRefused)) << dialed.error().message();
  EXPECT_TRUE(dialed.error().Is(kErrNetwork));
}

TEST(WriteErrorHandlerTest, SystemAdapterStepsInANamespace) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs network namespaces";
  auto pair = testsupport::VethPair::Create("werr", "10.67.0.2", "10.67.0.1");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  const testsupport::NetNs& n = *pair->a;
  ASSERT_FALSE(n.Exec({"ip", "route", "add", "0.0.0.0/1", "via", "10.67.0.1", "metric", "7"}));
  // Taking the link down makes the kernel drop the routes through it, which is why the same route
  // is added again after the bring-up.
  ASSERT_FALSE(n.Exec({"ip", "link", "set", pair->a_dev, "down"}));
  std::shared_ptr<AdapterRecoveryOps> ops = NewSystemAdapterRecoveryOps();
  // The steps act on the namespace of the calling thread, so they have to run inside it to see
  // this link.
  ASSERT_FALSE(n.RunInside([&] {
    // Passes although the link is down: the check is about existence, not about being up.
    EXPECT_FALSE(ops->CheckAdapter(pair->a_dev));
    Error missing = ops->CheckAdapter("nosuch0");
    EXPECT_TRUE(missing);
    EXPECT_FALSE(ops->BringAdapterUp(pair->a_dev));
    EXPECT_TRUE(ops->BringAdapterUp("nosuch0"));
  }));
  std::string link;
  ASSERT_FALSE(n.Exec({"ip", "-o", "link", "show", "dev", pair->a_dev}, &link));
  // The comma ties the match to the flag list: "state UP" has a space before it and "LOWER_UP" an
  // underscore, so neither can satisfy it.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  ASSERT_FALSE(n.Exec({"ip", "route", "add", "0.0.0.0/1", "via", "10.67.0.1", "metric", "7"}));
  Result<std::string> table = n.CallInside<std::string>([&] { return ops->RouteTable(); });
  ASSERT_TRUE(table.ok()) << table.error().message();
  EXPECT_NE(table->find("0.0.0.0/1 via 10.67.0.1 dev " + pair->a_dev + " table 254 proto 3 metric 7"), std::string::npos)
      << *table;
  // The test never adds this subnet route; the kernel creates it from the interface address once
  // the link is up.
  EXPECT_NE(table->find("10.67.0.0/24 dev " + pair->a_dev + " table 254"), std::string::npos) << *table;
}

}  // namespace
}  // namespace velora
