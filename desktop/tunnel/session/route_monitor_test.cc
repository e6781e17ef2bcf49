/*
 * Drives RouteMonitor with in-memory doubles of its network and engine, then with real routes in
 * Linux network namespaces. A MonitorRig joins the doubles to a captured log; a test changes what
 * the network reports and looks at restores, reconnect reasons and log lines. Tests of the
 * decisions call checkAndRecoverRoutes on their own thread, so counts are exact when it returns.
 * Tests of the timing start the loop and poll with Eventually; they set the interval to an hour
 * where only a notification or a recheck may start a check.
 */
#include "desktop/tunnel/session/route_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/network/routes/route_test_util.h"
#include "desktop/tunnel/session/log_lines_test_util.h"
#include "desktop/tunnel/session/system_network_services.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using L = TunnelLogLevel;

// The monitor's lines are all in category NET.
struct Lines : testlog::LogLines {
  bool Has(L level, const std::string& text) const { return LogLines::Has(level, "NET", text); }
  size_t Size() const { return All().size(); }
};

// Scripted network: a call answers with the present value of a field, and the counters tell how
// many checks and restores ran. Once Start has run the loop task reads these fields too, so
// changes then go through the locking setters. `ipv6` is read without the lock and has to be set
// before Start.
struct MonitorNetwork : RouteMonitorNetwork {
  std::mutex mu;
  std::string tun = "tun0";
  Error ipv6;
  Result<bool> routes = true;
  Error restore;
  int checks = 0;
  int restores = 0;
  Result<PhysicalNetworkProfile> profile = PhysicalNetworkProfile{};
  MonitorNetwork() { SetUplink("10.0.0.1", "10.0.0.5"); }
  std::string TunName() override {
    std::lock_guard<std::mutex> lock(mu);
    return tun;
  }
  Error VerifyIPv6Capture(const Ctx&, bool repair) override {
    // The monitor must ask for a repair along with the verification, since this call is its only
    // way to put a capture route back.
    EXPECT_TRUE(repair);
    return ipv6;
  }
  Result<bool> CheckDefaultRoutes() override {
    std::lock_guard<std::mutex> lock(mu);
    ++checks;
    return routes;
  }
  Error RestoreDefaultRoutes() override {
    std::lock_guard<std::mutex> lock(mu);
    ++restores;
    return restore;
  }
  Result<PhysicalNetworkProfile> PhysicalProfile() override {
    std::lock_guard<std::mutex> lock(mu);
    return profile;
  }
  // Interface name, index and mask stay fixed, so two uplinks differ only by router and local
  // address. An empty router stands for an uplink whose gateway is gone.
  void SetUplink(const std::string& router, const std::string& address) {
    PhysicalNetworkProfile p;
    p.InterfaceName = "eth0";
    p.InterfaceIndex = 2;
    p.Router = router;
    p.IPAddress = address;
    p.SubnetMask = "255.255.255.0";
    std::lock_guard<std::mutex> lock(mu);
    profile = p;
  }
  int Checks() {
    std::lock_guard<std::mutex> lock(mu);
    return checks;
  }
  int Restores() {
    std::lock_guard<std::mutex> lock(mu);
    return restores;
  }
  void SetRoutes(Result<bool> state) {
    std::lock_guard<std::mutex> lock(mu);
    routes = std::move(state);
  }
};

// Records reconnect reasons and does nothing else with them. A monitor that is no longer running
// after a request has therefore stopped itself.
struct FakeEngine : RouteMonitorEngine {
  std::atomic<bool> connected{true};
  std::mutex mu;
  std::vector<std::string> reconnects;
  std::atomic<int> echoes{0};
  bool IsConnected() override { return connected; }
  Ctx ConnectLifecycle() override { return Context::Background(); }
  void RequestReconnect(const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mu);
    reconnects.push_back(reason);
  }
  Error SendEchoRequest() override {
    ++echoes;
    return Error();
  }
  std::vector<std::string> Reconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return reconnects;
  }
};

// A watch whose changes the test fires.
struct ManualWatch {
  std::mutex mu;
  std::function<void()> on_change;
  // The returned factory keeps `this`, so the ManualWatch must outlive the monitor that uses it.
  RouteChangeWatchFactory Factory() {
    return [this](std::function<void()> fn) -> Result<std::unique_ptr<RouteChangeWatch>> {
      std::lock_guard<std::mutex> lock(mu);
      on_change = std::move(fn);
      return std::make_unique<RouteChangeWatch>();
    };
  }
  // Answers false until the factory has received the callback, so tests poll it after Start. The
  // callback runs with `mu` held and must not call Fire or the factory again, which would
  // deadlock.
  bool Fire() {
    std::lock_guard<std::mutex> lock(mu);
    if (!on_change) return false;
    on_change();
    return true;
  }
};

// A failing factory leaves only the timed checks. Without it an unset option would select the
// system's watch, and route changes on the test machine could start extra checks.
RouteChangeWatchFactory NoWatch() {
  return [](std::function<void()>) -> Result<std::unique_ptr<RouteChangeWatch>> {
    return Error::New("no watch in this test");
  };
}

struct MonitorRig {
  std::shared_ptr<MonitorNetwork> network = std::make_shared<MonitorNetwork>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  Lines lines;
  std::shared_ptr<RouteMonitor> Monitor(RouteMonitorOptions options = {}) {
    if (!options.watch) options.watch = NoWatch();
    return std::make_shared<RouteMonitor>(network, engine, lines.log(), std::move(options));
  }
};

// The last call after the deadline catches a condition that came true during the final sleep.
// Polling stops at the first true, so a predicate with a side effect, such as Fire, succeeds once.
template <class Pred>
bool Eventually(Pred pred, Clock::duration limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(RouteMonitorTest, ChecksDoNothingWhileDisconnectedOrBeforeTheAdapterExists) {
  // The first round has an adapter but no connection, the second a connection but no adapter name.
  // Routes are reported lost in both, so a check that got past either guard would show up as a
  // restore.
  for (bool connected : {false, true}) {
    MonitorRig rig;
    rig.engine->connected = connected;
    rig.network->tun = connected ? "" : "tun0";
    rig.network->routes = false;
    auto monitor = rig.Monitor();
    monitor->checkAndRecoverRoutes();
    EXPECT_EQ(rig.network->Checks(), 0);
    EXPECT_EQ(rig.network->restores, 0);
    EXPECT_EQ(rig.lines.Size(), 0u);
  }
}

TEST(RouteMonitorTest, GatewayChangesLeadToAReconnectOnlyWhenTheUplinkReallyMoved) {
  struct Case {
    const char* name;
    std::string router, address;  // the uplink at the check
    bool reconnect;
  };
  const Case cases[] = {
      {"same uplink", "10.0.0.1", "10.0.0.5", false},
      {"gateway lost", "", "10.0.0.5", false},
      {"other gateway", "10.0.9.1", "10.0.9.5", true},
      {"same gateway, other local address", "10.0.0.1", "10.0.0.77", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig rig;
    rig.network->SetUplink("10.0.0.1", "10.0.0.5");
    auto monitor = rig.Monitor();
    monitor->Start();
    EXPECT_EQ(monitor->GetSavedGateway().first, "10.0.0.1");
    rig.network->SetUplink(c.router, c.address);
    monitor->checkAndRecoverRoutes();
    std::vector<std::string> reconnects = rig.engine->Reconnects();
    if (c.reconnect) {
      ASSERT_EQ(reconnects.size(), 1u);
      EXPECT_EQ(reconnects[0], "Network changed (gateway 10.0.0.1 -> " + c.router + "), re-establishing VPN connection");
      // The monitor stops itself along with the request, and the new gateway becomes the saved
      // one. The Stop at the end of the round must cope with a monitor that has already stopped.
      EXPECT_FALSE(monitor->IsRunning());
      EXPECT_EQ(monitor->GetSavedGateway().first, c.router);
    } else {
      EXPECT_TRUE(reconnects.empty());
      EXPECT_TRUE(monitor->IsRunning());
      EXPECT_EQ(monitor->GetSavedGateway().first, "10.0.0.1");
    }
    monitor->Stop();
  }
}

TEST(RouteMonitorTest, GatewayThatComesBackUnchangedIsNoChange) {
  MonitorRig rig;
  rig.network->SetUplink("10.0.0.1", "10.0.0.5");
  auto monitor = rig.Monitor();
  monitor->Start();
  rig.network->SetUplink("", "");
  monitor->checkAndRecoverRoutes();
  rig.network->SetUplink("10.0.0.1", "10.0.0.5");
  monitor->checkAndRecoverRoutes();
  EXPECT_TRUE(rig.engine->Reconnects().empty());
  monitor->Stop();
}

// Uses the default limit of 3. The checks follow each other at once and each one still tries a
// restore, which shows that a failed repair starts no cooldown; only a success does.
TEST(RouteMonitorTest, RouteThatCannotBeRestoredIsRetriedUntilTheLimitThenReconnects) {
  MonitorRig rig;
  rig.network->routes = false;
  rig.network->restore = Error::New("boom");
  auto monitor = rig.Monitor();
  monitor->checkAndRecoverRoutes();
  monitor->checkAndRecoverRoutes();
  EXPECT_TRUE(rig.engine->Reconnects().empty());
  monitor->checkAndRecoverRoutes();
  EXPECT_EQ(rig.network->restores, 3);
  EXPECT_TRUE(rig.lines.Has(L::kError, "Route recovery failed: restore Windows split-default routes: boom (consecutive failures: 2)"));
  EXPECT_TRUE(rig.lines.Has(L::kError, "Route recovery failed 3 times consecutively, triggering VPN reconnect"));
  EXPECT_EQ(rig.engine->Reconnects(), std::vector<std::string>{"Route recovery failed, need to re-establish VPN"});
  EXPECT_EQ(rig.lines.Count("*** VPN default route lost, starting recovery ***"), 3);
}

// The count runs 1, 2, back to 0 on the healthy check, then 1. Without the reset the fourth check
// would reach 3 and ask for a reconnect.
TEST(RouteMonitorTest, RouteActiveAgainResetsTheFailureCount) {
  MonitorRig rig;
  rig.network->routes = false;
  rig.network->restore = Error::New("boom");
  auto monitor = rig.Monitor();
  monitor->checkAndRecoverRoutes();
  monitor->checkAndRecoverRoutes();
  rig.network->routes = true;
  monitor->checkAndRecoverRoutes();
  rig.network->routes = false;
  monitor->checkAndRecoverRoutes();
  EXPECT_TRUE(rig.lines.Has(L::kError, "Route recovery failed: restore Windows split-default routes: boom (consecutive failures: 1)"));
  // The first check also logs a count of 1, so the absence of a count of 3 is what proves the
  // reset.
  EXPECT_EQ(rig.lines.Count("Route recovery failed: restore Windows split-default routes: boom (consecutive failures: 3)"), 0);
  EXPECT_TRUE(rig.engine->Reconnects().empty());
}

TEST(RouteMonitorTest, ARouteLostAgainWithinTheCooldownIsSkippedAndAFailedCheckCountsAsLost) {
  MonitorRig rig;
  // An unreadable route table is treated like a lost route: restoring needlessly costs less than
  // leaving traffic outside the tunnel.
  rig.network->routes = Error::New("table unreadable");
  RouteMonitorOptions options;
  options.cooldownDuration = 1h;
  options.verifyAfterRecovery = true;
  auto monitor = rig.Monitor(options);
  monitor->checkAndRecoverRoutes();
  EXPECT_TRUE(rig.lines.Has(L::kDebug, "Failed to check route status: table unreadable"));
  EXPECT_TRUE(rig.lines.Has(L::kInfo, "VPN default route restored"));
  EXPECT_TRUE(rig.lines.Has(L::kWarn, "*** VPN route recovery successful ***"));
  // The echo and its log line are polled for, because the check may return before they have
  // happened.
  EXPECT_TRUE(Eventually([&] { return rig.engine->echoes == 1; }));
  EXPECT_TRUE(Eventually([&] { return rig.lines.Has(L::kDebug, "VPN connectivity verified after route recovery"); }));
  monitor->checkAndRecoverRoutes();
  EXPECT_EQ(rig.network->restores, 1);
  bool skipped = false;
  for (const testlog::LogLine& line : rig.lines.All()) {
    // `rfind(text, 0) == 0` tests for a prefix. Just under an hour remains, so the text begins
    // with 59m as long as the second check comes within a minute of the repair.
    skipped |= line.text.rfind("Route recovery in cooldown period, remaining: 59m", 0) == 0;
  }
  EXPECT_TRUE(skipped);
}

// An uplink whose gateway cannot be read is gone: while it is, nothing is repaired or
// counted as failed and the log says so once; its return puts the lost routes back at
// once, inside the cooldown too; coming back over another gateway asks for a reconnect.
TEST(RouteMonitorTest, AnUplinkThatGoesAwayIsFollowedUntilItReturns) {
  const std::string lost = "Uplink lost: no physical gateway; its routes are put back when it returns";
  MonitorRig rig;
  RouteMonitorOptions options;
  options.cooldownDuration = 1h;
  options.maxRecoveryFail = 2;
  auto monitor = rig.Monitor(options);
  rig.network->routes = false;
  monitor->checkAndRecoverRoutes();
  ASSERT_EQ(rig.network->restores, 1);

  // A gateway can be missing in two ways, a profile that cannot be read and a profile with an
  // empty router. Both have to count as a lost uplink.
  for (Result<PhysicalNetworkProfile> gone : {Result<PhysicalNetworkProfile>(Error::New("no physical route")),
                                              Result<PhysicalNetworkProfile>(PhysicalNetworkProfile{})}) {
    // With restores failing and a limit of 2, the three checks below would end in a reconnect if
    // they tried to repair anything.
    rig.network->restore = Error::New("network is unreachable");
    rig.network->profile = gone;
    // The allowance of 4 lines is one warning for the loss plus one debug line for each of the
    // three failed reads.
    const size_t before = rig.lines.Size();
    for (int i = 0; i < 3; ++i) monitor->checkAndRecoverRoutes();
    EXPECT_EQ(rig.network->restores, 1);
    // One line says the uplink is gone (and the debug line of a failed read); nothing else.
    EXPECT_LE(rig.lines.Size(), before + 4);
    EXPECT_TRUE(rig.lines.Has(L::kWarn, lost));
    rig.network->restore = Error();
    rig.network->SetUplink("10.0.0.1", "10.0.0.5");
    // The same uplink is back, so the lost routes are restored now although almost the whole hour
    // of cooldown remains.
    monitor->checkAndRecoverRoutes();
    EXPECT_EQ(rig.network->restores, 2);
    EXPECT_TRUE(rig.lines.Has(L::kWarn, "Uplink back: gateway 10.0.0.1 (interface: eth0|2||10.0.0.5|255.255.255.0)"));
    // Sets the counter back so that the second round can expect the same 1 and 2.
    rig.network->restores = 1;
  }
  // One warning per loss, not per check: two losses with three checks each give 2 lines.
  EXPECT_EQ(rig.lines.Count(lost), 2);
  EXPECT_TRUE(rig.engine->Reconnects().empty());

  rig.network->SetUplink("", "");
  monitor->checkAndRecoverRoutes();
  rig.network->SetUplink("10.0.9.1", "10.0.9.5");
  monitor->checkAndRecoverRoutes();
  EXPECT_EQ(rig.engine->Reconnects(),
            std::vector<std::string>{"Network changed (gateway 10.0.0.1 -> 10.0.9.1), re-establishing VPN connection"});
}

// A route lost again inside the cooldown is repaired when the cooldown ends, not at the
// next interval (an hour away here).
TEST(RouteMonitorTest, ARepairSkippedForTheCooldownRunsWhenItEnds) {
  MonitorRig rig;
  ManualWatch watch;
  RouteMonitorOptions options;
  // With an hour between timed checks, a check can only come from a fired change or from the
  // recheck the monitor schedules for itself.
  options.checkInterval = 1h;
  options.cooldownDuration = 2s;
  options.debounce = 1ms;
  options.watch = watch.Factory();
  auto monitor = rig.Monitor(options);
  monitor->Start();
  // Routes stay reported as lost even after a successful restore, so the second check finds them
  // missing again and runs into the cooldown.
  rig.network->SetRoutes(false);
  ASSERT_TRUE(Eventually([&] { return watch.Fire(); }));
  ASSERT_TRUE(Eventually([&] { return rig.network->Restores() == 1; }));
  const auto skipped = [&] {
    for (const testlog::LogLine& line : rig.lines.All()) {
      if (line.text.rfind("Route recovery in cooldown period, remaining: ", 0) == 0) return true;
    }
    return false;
  };
  // Starts the check that falls inside the 2 s cooldown. Nothing is fired after it, so the second
  // restore can only come from the scheduled recheck.
  watch.Fire();
  ASSERT_TRUE(Eventually(skipped));
  EXPECT_EQ(rig.network->Restores(), 1);
  EXPECT_TRUE(Eventually([&] { return rig.network->Restores() == 2; }, 10s));
  monitor->Stop();
}

TEST(RouteMonitorTest, AdvancedFullTunnelReconnectsOnTheFirstLostRoute) {
  Config config = DefaultConfig();
  // These four settings together select the advanced full tunnel. FromConfig then sets a limit of
  // 1 and a recovery that always fails, so the first loss reconnects and the network's own restore
  // is never called.
  config.RouteSync.Enabled = true;
  config.SetDefaultRoute = true;
  config.Gateway.Enabled = false;
  config.UserspaceRouting = false;
  MonitorRig rig;
  rig.network->routes = false;
  auto monitor = rig.Monitor(RouteMonitorOptions::FromConfig(config));
  monitor->checkAndRecoverRoutes();
  EXPECT_TRUE(rig.lines.Has(
      L::kError, "Route recovery failed: advanced full-tunnel route loss requires a new authorized session (consecutive failures: 1)"));
  EXPECT_EQ(rig.engine->Reconnects().size(), 1u);
  EXPECT_EQ(rig.network->restores, 0);
}

TEST(RouteMonitorTest, OptionsFromConfigTakeTheDefaultsForValuesNotAboveZero) {
  Config config = DefaultConfig();
  config.RouteMonitorInterval = 0;
  config.RouteRecoveryCooldown = -3;
  config.MaxRouteRecoveryFail = 0;
  RouteMonitorOptions o = RouteMonitorOptions::FromConfig(config);
  EXPECT_EQ(o.checkInterval, Clock::duration(15s));
  EXPECT_EQ(o.cooldownDuration, Clock::duration(5s));
  EXPECT_EQ(o.maxRecoveryFail, 3);
  // An ordinary configuration leaves the replacement unset, so repairs go through the network's
  // RestoreDefaultRoutes.
  EXPECT_FALSE(o.simpleRecoveryFn);
  config.RouteMonitorInterval = 2;
  config.RouteRecoveryCooldown = 7;
  // 2^40 does not fit an int, and plain truncation to 32 bits would give 0. The limit is capped at
  // the largest int instead.
  config.MaxRouteRecoveryFail = int64_t{1} << 40;
  o = RouteMonitorOptions::FromConfig(config);
  EXPECT_EQ(o.checkInterval, Clock::duration(2s));
  EXPECT_EQ(o.cooldownDuration, Clock::duration(7s));
  EXPECT_EQ(o.maxRecoveryFail, std::numeric_limits<int>::max());
}

TEST(RouteMonitorTest, LostIPv6CaptureStopsTheMonitorAndReconnects) {
  MonitorRig rig;
  rig.network->ipv6 = Error::New("IPv6 tunnel interface or address changed");
  auto monitor = rig.Monitor();
  monitor->Start();
  monitor->checkAndRecoverRoutes();
  EXPECT_FALSE(monitor->IsRunning());
  EXPECT_EQ(rig.engine->Reconnects(),
            std::vector<std::string>{"IPv6 tunnel route verification failed: IPv6 tunnel interface or address changed"});
  // IPv6 capture is verified before the IPv4 routes. When it fails the check ends there, so the
  // default routes were never looked at.
  EXPECT_EQ(rig.network->Checks(), 0);
  monitor->Stop();
}

TEST(RouteMonitorTest, StartTwiceRunsOneLoopAndStopWithoutStartReturnsAtOnce) {
  MonitorRig rig;
  auto idle = rig.Monitor();
  idle->Stop();
  // No loop was ever started, so there is no done signal to wait for.
  EXPECT_EQ(idle->signalStop(), nullptr);

  // An unreadable uplink does not keep the monitor from starting; it runs without a saved gateway.
  rig.network->profile = Error::New("no uplink");
  auto monitor = rig.Monitor();
  monitor->Start();
  monitor->Start();
  EXPECT_TRUE(rig.lines.Has(L::kDebug, "Route monitor started but could not get current gateway: no uplink"));
  EXPECT_TRUE(rig.lines.Has(L::kDebug, "Route monitor is already running"));
  monitor->Stop();
  EXPECT_TRUE(rig.lines.Has(L::kDebug, "Route monitor stopped"));
  // Can be asserted without polling because Stop waits for the loop to end.
  EXPECT_TRUE(rig.lines.Has(L::kDebug, "Route monitor loop exiting"));
  // A stopped monitor starts again with a fresh loop.
  monitor->Start();
  EXPECT_TRUE(monitor->IsRunning());
  monitor->Stop();
  EXPECT_FALSE(monitor->IsRunning());
}

TEST(RouteMonitorTest, TheIntervalRunsChecks) {
  MonitorRig rig;
  RouteMonitorOptions options;
  // NoWatch is in use here, so all of these checks come from the timer.
  options.checkInterval = 20ms;
  auto monitor = rig.Monitor(options);
  monitor->Start();
  EXPECT_TRUE(Eventually([&] { return rig.network->Checks() >= 3; }));
  monitor->Stop();
}

// Covers both ends of the debounce: a single change leads to one check, and a flood neither
// multiplies checks nor puts them off for ever. The second part holds because the delay runs from
// the first uncovered change, not the latest.
TEST(RouteMonitorTest, AChangeStartsAnEarlyCheckAndAFloodOfChangesABoundedNumber) {
  MonitorRig rig;
  ManualWatch watch;
  RouteMonitorOptions options;
  options.checkInterval = 1h;
  options.debounce = 50ms;
  options.watch = watch.Factory();
  auto monitor = rig.Monitor(options);
  monitor->Start();
  ASSERT_TRUE(Eventually([&] { return watch.Fire(); }));
  EXPECT_TRUE(Eventually([&] { return rig.network->Checks() == 1; }));

  // 20 000 changes over about 500 ms: at most one check per debounce time.
  const int before = rig.network->Checks();
  const auto start = Clock::now();
  // Sleeps 10 ms at every 400th change, 50 times in all, which spreads the flood over at least 500
  // ms.
  for (int i = 0; i < 20000; ++i) {
    watch.Fire();
    if (i % 400 == 0) std::this_thread::sleep_for(10ms);
  }
  const auto elapsed = Clock::now() - start;
  // Four debounce times, enough for the check still pending at the end of the flood to run and be
  // counted.
  std::this_thread::sleep_for(200ms);
  const int flood_checks = rig.network->Checks() - before;
  // For 500 ms and a debounce of 50 ms this gives 10 + 2 = 12. The extra two cover the part of a
  // period lost in the division and the check that follows the last change.
  const int bound = static_cast<int>(elapsed / options.debounce) + 2;
  EXPECT_GE(flood_checks, 1);
  EXPECT_LE(flood_checks, bound);
  monitor->Stop();
}

TEST(RouteMonitorTest, ARouteDeletedInTheNamespaceStartsAnEarlyCheck) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs network namespaces";
  auto pair = testsupport::VethPair::Create("rmon", "10.66.0.2", "10.66.0.1");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  const testsupport::NetNs& n = *pair->a;
  // Exec returns an error that is true on failure, so ASSERT_FALSE means the command worked. The
  // route is added before the watch opens; otherwise the addition itself would start a check.
  ASSERT_FALSE(n.Exec({"ip", "route", "add", "0.0.0.0/1", "via", "10.66.0.1"}));

  MonitorRig rig;
  RouteMonitorOptions options;
  options.checkInterval = 1h;
  options.debounce = 20ms;
  std::atomic<bool> watching{false};
  // The subscription is opened inside the namespace and read from the monitor's thread.
  options.watch = [&](std::function<void()> fn) -> Result<std::unique_ptr<RouteChangeWatch>> {
    Result<std::unique_ptr<RouteChangeWatch>> w = n.CallInside<std::unique_ptr<RouteChangeWatch>>(
        [&]() -> Result<std::unique_ptr<RouteChangeWatch>> { return StartRouteChangeWatch(fn); });
    // Set only once the subscription is open. A route deleted earlier would produce no
    // notification and the test would wait in vain.
    watching = w.ok();
    return w;
  };
  auto monitor = rig.Monitor(options);
  monitor->Start();
  ASSERT_TRUE(Eventually([&] { return watching.load(); }));
  EXPECT_EQ(rig.network->Checks(), 0);
  ASSERT_FALSE(n.Exec({"ip", "route", "del", "0.0.0.0/1"}));
  EXPECT_TRUE(Eventually([&] { return rig.network->Checks() >= 1; }));
  // Five debounce times let the checks caused by the route deletion finish, so that a later
  // increase can be put down to the link going down.
  std::this_thread::sleep_for(100ms);
  const int after_route = rig.network->Checks();
  ASSERT_FALSE(n.Exec({"ip", "link", "set", pair->a_dev, "down"}));
  EXPECT_TRUE(Eventually([&] { return rig.network->Checks() > after_route; }));
  monitor->Stop();
}

// The session's network as the system routes see it, with IPv4 routes that always stand.
struct SystemIPv6Network : MonitorNetwork {
  explicit SystemIPv6Network(std::shared_ptr<NetworkManager> m) : routes(std::move(m), nullptr) {}
  Error VerifyIPv6Capture(const Ctx& ctx, bool repair) override { return routes.VerifyIPv6Capture(ctx, repair); }
  // Hides the `routes` flag of the base, whose methods go on using their own and report the IPv4
  // routes as present.
  SystemRoutes routes;
};

// A capture route deleted by hand in the namespace is put back by the next check, which
// the deletion starts; an adapter taken down ends in a reconnect instead.
TEST(RouteMonitorTest, ADeletedIPv6CaptureRouteIsPutBackInTheNamespace) {
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs network namespaces";
  auto pair = testsupport::VethPair::Create("rm6", "10.67.0.2", "10.67.0.1");
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  const testsupport::NetNs& n = *pair->a;
  const std::string dev = pair->a_dev;
  // `nodad` skips duplicate address detection, so the address is usable at once instead of staying
  // tentative for a while.
  ASSERT_FALSE(n.Exec({"ip", "-6", "addr", "add", "fdab:739c:8061::2/128", "dev", dev, "nodad"}));

  auto config = std::make_shared<Config>(DefaultConfig());
  config->RouteMetric = 7;
  auto manager = std::make_shared<NetworkManager>(config, dev);
  testing_routes::TempDir dir;
  manager->ipv6Seams.windowsIPv6StatePath = dir.File("windows-ipv6-guard-v1.json");  // none: no guard to remove
  Error installed;
  // Two results are kept apart: RunInside reports whether the function ran in the namespace,
  // `installed` whether the routes went in.
  ASSERT_FALSE(n.RunInside([&] {
    installed = manager->installIPv6Routes(Context::Background(), dev, "fdab:739c:8061::2", "10.67.0.1", {});
  }));
  ASSERT_FALSE(installed) << installed.message();
  auto capture = [&] {
    std::string out;
    (void)n.Exec({"ip", "-6", "route", "show", "proto", "233"}, &out);
    return out;
  };
  // Kept as the reference for the repair. The later comparison is on the whole text, so a route
  // put back with another metric would not match.
  const std::string routes = capture();
  ASSERT_NE(routes.find("::/1 dev " + dev), std::string::npos) << routes;
  ASSERT_NE(routes.find("8000::/1 dev " + dev), std::string::npos) << routes;

  MonitorRig rig;
  // Has to be replaced before the monitor is built, because the monitor takes its own pointer to
  // the network.
  rig.network = std::make_shared<SystemIPv6Network>(manager);
  RouteMonitorOptions options;
  options.checkInterval = 1h;
  options.debounce = 20ms;
  // Holds the IPv4 route and gateway checks at "nothing wrong", so any repair or reconnect below
  // comes from the IPv6 capture.
  options.vpnRouteActiveFn = [] { return true; };
  options.gatewayChangedFn = [] { return RouteMonitorOptions::GatewayCheck{}; };
  std::shared_ptr<RouteMonitor> monitor;
  // Started inside: the monitor's thread, its watch and its route reads belong to the namespace.
  ASSERT_FALSE(n.RunInside([&] {
    monitor = std::make_shared<RouteMonitor>(rig.network, rig.engine, rig.lines.log(), options);
    monitor->Start();
  }));
  // Metric 7 is the configured RouteMetric, so the command removes just the capture route for the
  // lower half of the address space.
  ASSERT_FALSE(n.Exec({"ip", "-6", "route", "del", "::/1", "dev", dev, "metric", "7"}));
  EXPECT_TRUE(Eventually([&] { return capture() == routes; }, 10s)) << capture();
  EXPECT_TRUE(rig.engine->Reconnects().empty());

  // Linux by default removes a link's IPv6 addresses when it goes down. The capture cannot be
  // repaired without its address, so a reconnect is the only way on.
  ASSERT_FALSE(n.Exec({"ip", "link", "set", dev, "down"}));
  EXPECT_TRUE(Eventually([&] { return !rig.engine->Reconnects().empty(); }, 10s));
  // Stopping first means no further check can add a reason while the list is read and its size
  // compared with 1.
  monitor->Stop();
  const std::vector<std::string> reasons = rig.engine->Reconnects();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "IPv6 tunnel route verification failed: IPv6 tunnel interface or address changed");
}

}  // namespace
}  // namespace velora
