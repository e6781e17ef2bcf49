/*
 * Keeps the tunnel's routes in place from one background loop, which wakes at a fixed interval,
 * after a debounced system change or at a requested recheck. Each check looks at IPv6 capture,
 * then the physical gateway, then the tunnel route, and ends in nothing, a route repair or a
 * reconnect request; a reconnect first stops the loop. The mutex guards state that outlives a
 * start, while each start gets its own Run with the loop's flags and lock. The two locks are not
 * held together.
 */
#include "desktop/tunnel/session/route_monitor.h"
#include "internal/runtime/shared_mutex.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "desktop/tunnel/sstp_client.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// Zero and negative settings both select the fallback: an interval of 0 or -4 becomes 15 s, while
// 20 stays 20 s.
Clock::duration SecondsOr(int64_t configured, int64_t fallback) {
  return SaturatingSeconds(configured > 0 ? configured : fallback);
}

}  // namespace

RouteMonitorOptions RouteMonitorOptions::FromConfig(const Config& config) {
  RouteMonitorOptions options;
  options.checkInterval = SecondsOr(config.RouteMonitorInterval, 15);
  options.cooldownDuration = SecondsOr(config.RouteRecoveryCooldown, 5);
  options.maxRecoveryFail = config.MaxRouteRecoveryFail > 0
                                ? static_cast<int>(std::min<int64_t>(config.MaxRouteRecoveryFail,
                                                                     std::numeric_limits<int>::max()))
                                : 3;
  options.verifyAfterRecovery = config.VerifyAfterRecovery;
  const bool advanced_full_tunnel =
      config.RouteSync.Enabled && config.SetDefaultRoute && !config.Gateway.Enabled && !config.UserspaceRouting;
  // The replacement recovery always fails, and with a limit of 1 the first failure (1 < 1 is
  // false) goes straight to a reconnect.
  if (advanced_full_tunnel) {
    // Routes there belong to the authorised route-sync session: a loss means a new one.
    options.maxRecoveryFail = 1;
    options.simpleRecoveryFn = [] { return kErrAdvancedRouteLoss; };
  }
  return options;
}

// A null log is replaced by a default one, so the other methods use log_ without a check. The
// network and engine may be null and are tested before use.
RouteMonitor::RouteMonitor(std::shared_ptr<RouteMonitorNetwork> network, std::shared_ptr<RouteMonitorEngine> engine,
                           std::shared_ptr<const TunnelLog> log, RouteMonitorOptions options)
    : network_(std::move(network)),
      engine_(std::move(engine)),
      log_(log ? std::move(log) : std::make_shared<TunnelLog>()),
      options_(std::move(options)) {}

RouteMonitor::~RouteMonitor() { (void)signalStop(); }

// The monitor must be owned by a shared_ptr, because the detached loop keeps itself alive through
// shared_from_this. Starting a running monitor changes nothing.
void RouteMonitor::Start() {
  std::shared_ptr<Run> run;
  {
    std::unique_lock<SharedMutex> lock(mutex_);
    if (isRunning_) {
      lock.unlock();
      logAt(L::kDebug, "route_monitor.already_running");
      return;
    }
    isRunning_ = true;
    // A fresh Run per start means that a loop still winding down from an earlier start keeps its
    // own stop flag and cannot be revived by this one.
    run = std::make_shared<Run>();
    run_ = run;
  }
  Result<std::pair<std::string, std::string>> current = getCurrentPhysicalGateway();
  // Having no gateway here is not fatal: hasGatewayChanged adopts the first one it sees as the
  // baseline.
  if (!current.ok() || current->first.empty()) {
    logAt(L::kDebug, "route_monitor.start_no_gateway", current.ok() ? Error() : current.error());
  } else {
    UpdateSavedGateway(current->first, current->second);
    logAt(L::kDebug, "route_monitor.started_with_gateway", current->first, current->second,
          GoDuration(options_.checkInterval));
  }
  std::thread([self = shared_from_this(), run] { self->monitorLoop(run); }).detach();
}

// Must not be called on the loop thread, which is the one that cancels `done` and so would wait
// for itself. Checks use signalStop instead.
void RouteMonitor::Stop() {
  Ctx done = signalStop();
  if (done) done->Wait();
}

Ctx RouteMonitor::signalStop() {
  std::shared_ptr<Run> run;
  {
    std::unique_lock<SharedMutex> lock(mutex_);
    run = run_;
    // A repeated stop still returns the last run's `done`, so a second caller can also wait for
    // the loop to finish; it is null if nothing was ever started.
    if (!isRunning_) return run ? run->done : nullptr;
    isRunning_ = false;
  }
  {
    // Set under the lock the loop holds while deciding to sleep; otherwise the notification could
    // fall between its test and its wait and be lost.
    std::lock_guard<std::mutex> lock(run->mu);
    run->stop = true;
  }
  run->cv.notify_all();
  logAt(L::kDebug, "route_monitor.stopped");
  return run->done;
}

bool RouteMonitor::IsRunning() const {
  std::shared_lock<SharedMutex> lock(mutex_);
  return isRunning_;
}

void RouteMonitor::UpdateSavedGateway(const std::string& gateway, const std::string& identity) {
  std::unique_lock<SharedMutex> lock(mutex_);
  savedGateway_ = gateway;
  savedGatewayIface_ = identity;
}

std::pair<std::string, std::string> RouteMonitor::GetSavedGateway() const {
  std::shared_lock<SharedMutex> lock(mutex_);
  return {savedGateway_, savedGatewayIface_};
}

void RouteMonitor::monitorLoop(std::shared_ptr<Run> run) {
  std::unique_ptr<RouteChangeWatch> watch;
  const RouteChangeWatchFactory& factory = options_.watch ? options_.watch : RouteChangeWatchFactory(StartRouteChangeWatch);
  // The callback captures the Run and not the monitor, and records only the first change of a
  // burst, so later changes do not push the check back.
  Result<std::unique_ptr<RouteChangeWatch>> started = factory([run] {
    {
      std::lock_guard<std::mutex> lock(run->mu);
      if (!run->changed) {
        run->changed = true;
        run->firstChange = Clock::now();
      }
    }
    run->cv.notify_all();
  });
  if (started.ok()) {
    watch = std::move(*started);
  } else {
    log_->Raw(L::kDebug, "NET", "Route change notifications unavailable, checking at the interval only: %v",
              started.error());
  }

  // At least 1 ms, because the catch-up loop below would not advance with a zero interval.
  const Clock::duration interval = std::max<Clock::duration>(options_.checkInterval, std::chrono::milliseconds(1));
  Clock::time_point nextTick = SaturatingAdd(Clock::now(), interval);
  std::optional<Clock::time_point> lastCheck;
  for (;;) {
    bool tick = false;
    {
      std::unique_lock<std::mutex> lock(run->mu);
      for (;;) {
        if (run->stop) break;
        const Clock::time_point now = Clock::now();
        if (now >= nextTick) {
          tick = true;
          break;
        }
        Clock::time_point wake = nextTick;
        if (run->recheckAt) {
          if (now >= *run->recheckAt) break;
          wake = std::min(wake, *run->recheckAt);
        }
        if (run->changed) {
          // Due one debounce after the first change and after the end of the last check. With a 2
          // s debounce, a change at 10 s during a check that ends at 11 s is due at 13 s, not 12
          // s.
          Clock::time_point due = run->firstChange + options_.debounce;
          if (lastCheck) due = std::max(due, *lastCheck + options_.debounce);
          if (now >= due) break;
          wake = std::min(wake, due);
        }
        run->cv.wait_until(lock, wake);
      }
      if (run->stop) {
        lock.unlock();
        logAt(L::kDebug, "route_monitor.loop_exiting");
        break;
      }
      // This check covers every change seen so far, and any check asked for.
      run->changed = false;
      run->recheckAt.reset();
    }
    // Missed ticks are skipped, not replayed: with a 15 s interval, waking at 47 s for the 15 s
    // tick moves the next one to 60 s. Checks caused by changes leave the timetable alone.
    if (tick) {
      const Clock::time_point now = Clock::now();
      while (nextTick <= now) nextTick = SaturatingAdd(nextTick, interval);
    }
    // signalStop clears the running flag before the Run's stop flag, so this catches a stop that
    // is only halfway through.
    if (!IsRunning()) break;
    checkAndRecoverRoutes();
    lastCheck = Clock::now();
  }
  watch.reset();  // no change callback runs after this
  // Cancelled last, so whoever waits in Stop resumes only after the watch is gone.
  run->done->Cancel();
}

void RouteMonitor::checkAndRecoverRoutes() {
  if (!engine_ || !engine_->IsConnected()) return;
  if (!network_ || network_->TunName().empty()) return;

  if (Error err = network_->VerifyIPv6Capture(engine_->ConnectLifecycle(), true)) {
    (void)signalStop();
    reconnect(Sprintf("IPv6 tunnel route verification failed: %v", err));
    return;
  }
  const bool active = options_.vpnRouteActiveFn ? options_.vpnRouteActiveFn() : isIPv4RouteActive();
  const RouteMonitorOptions::GatewayCheck gateway =
      options_.gatewayChangedFn ? options_.gatewayChangedFn() : hasGatewayChanged();

  // Handled before the route state, since a new uplink calls for a reconnect whether or not the
  // tunnel route is still present.
  if (gateway.changed && !gateway.gateway.empty()) {
    const std::string old = GetSavedGateway().first;
    logAt(L::kWarn, "route_monitor.network_changed_reconnect", old, gateway.gateway, gateway.identity);
    UpdateSavedGateway(gateway.gateway, gateway.identity);
    (void)signalStop();
    (void)setUplinkLost(false);
    reconnect(Sprintf(log_->Text("route_monitor.network_changed_reason"), old, gateway.gateway));
    return;
  }
  if (gateway.lost) {
    // Routes over a missing uplink cannot be added: neither a repair nor a failure.
    if (setUplinkLost(true)) {
      log_->Raw(L::kWarn, "NET", "Uplink lost: no physical gateway; its routes are put back when it returns");
    }
    return;
  }
  // True only on the first check after an outage; that check ignores the cooldown, so the routes
  // go back at once.
  const bool returned = setUplinkLost(false);
  if (returned) {
    log_->Raw(L::kWarn, "NET", "Uplink back: gateway %s (interface: %s)", gateway.gateway, gateway.identity);
  }

  if (!active) {
    logAt(L::kWarn, "route_monitor.vpn_route_lost");
    const Clock::time_point last = getLastRecovery();
    const Clock::duration since = Clock::now() - last;
    // The cooldown runs from the last successful repair, and the zero time means there was none.
    // With 5 s, a repair at 100 s and a loss seen at 102 s, this check is skipped and another is
    // set for 105 s.
    if (!returned && last != Clock::time_point{} && since < options_.cooldownDuration) {
      logAt(L::kDebug, "route_monitor.cooldown_skip", GoDuration(options_.cooldownDuration - since));
      scheduleCheckAt(last + options_.cooldownDuration);
      return;
    }
    logAt(L::kInfo, "route_monitor.simple_recovery");
    Error err = options_.simpleRecoveryFn ? options_.simpleRecoveryFn() : simpleRouteRecovery();
    if (err) {
      const int failures = increaseConsecutiveFail();
      logAt(L::kError, "route_monitor.recovery_failed", err, failures);
      // Below the limit the next check tries again. With a limit of 3, failures 1 and 2 return
      // here and the third reconnects.
      if (failures < options_.maxRecoveryFail) return;
      logAt(L::kError, "route_monitor.max_fail_reconnect", failures);
      resetConsecutiveFail();
      (void)signalStop();
      reconnect(log_->Text("route_monitor.reconnect_reason"));
      return;
    }
    resetConsecutiveFail();
    markRecoverySuccess();
    logAt(L::kWarn, "route_monitor.recovery_success");
    // Runs on its own thread so the loop does not wait for the echo; the outcome is only logged.
    if (options_.verifyAfterRecovery) {
      std::thread([self = shared_from_this()] { self->verifyVPNConnectivity(); }).detach();
    }
    return;
  }
  // A check that finds the route present ends the streak, so only failures in a row count towards
  // the limit.
  if (getConsecutiveFail() > 0) resetConsecutiveFail();
}

Result<std::pair<std::string, std::string>> RouteMonitor::getCurrentPhysicalGateway() {
  if (!network_) return Error::New("no network manager");
  Result<PhysicalNetworkProfile> profile = network_->PhysicalProfile();
  if (!profile.ok()) return profile.error();
  // The IPv6 router stands in only when there is no IPv4 one.
  std::string gateway = !profile->Router.empty() ? profile->Router : profile->IPv6Router;
  return std::make_pair(std::move(gateway), windowsPhysicalIdentity(*profile));
}

// A failed lookup and an empty gateway both count as a lost uplink, not as a change.
RouteMonitorOptions::GatewayCheck RouteMonitor::hasGatewayChanged() {
  Result<std::pair<std::string, std::string>> current = getCurrentPhysicalGateway();
  RouteMonitorOptions::GatewayCheck lost;
  lost.lost = true;
  if (!current.ok()) {
    logAt(L::kDebug, "route_monitor.get_gateway_failed", current.error());
    return lost;
  }
  if (current->first.empty()) return lost;
  RouteMonitorOptions::GatewayCheck answer{false, current->first, current->second};
  const auto [saved, saved_identity] = GetSavedGateway();
  if (saved.empty()) {
    UpdateSavedGateway(current->first, current->second);
    return answer;
  }
  // The same gateway address on another interface is also a change, but only when both identities
  // are known; a missing one proves nothing.
  if (current->first != saved) {
    answer.changed = true;
  } else if (!saved_identity.empty() && !current->second.empty() && saved_identity != current->second) {
    answer.changed = true;
  }
  return answer;
}

// A failed query counts as a missing route, so it leads to a repair attempt.
bool RouteMonitor::isIPv4RouteActive() {
  Result<bool> present = network_->CheckDefaultRoutes();
  if (!present.ok()) {
    logAt(L::kDebug, "route_monitor.check_route_failed", present.error());
    return false;
  }
  return *present;
}

void RouteMonitor::scheduleCheckAt(Clock::time_point when) {
  std::shared_ptr<Run> run;
  {
    std::shared_lock<SharedMutex> lock(mutex_);
    if (!isRunning_ || !run_) return;
    run = run_;
  }
  {
    std::lock_guard<std::mutex> lock(run->mu);
    // The earliest request wins. The loop clears it before each check, so one made during a check
    // survives to the next wait.
    if (!run->recheckAt || when < *run->recheckAt) run->recheckAt = when;
  }
  run->cv.notify_all();
}

// Returns whether the state flipped, which lets the caller log and react once per outage.
bool RouteMonitor::setUplinkLost(bool lost) {
  std::unique_lock<SharedMutex> lock(mutex_);
  const bool changed = uplinkLost_ != lost;
  uplinkLost_ = lost;
  return changed;
}

Error RouteMonitor::simpleRouteRecovery() {
  if (Error err = network_->RestoreDefaultRoutes()) return Errorf("restore Windows split-default routes: %w", err);
  logAt(L::kInfo, "route_monitor.vpn_route_restored");
  return Error();
}

void RouteMonitor::verifyVPNConnectivity() {
  if (!engine_ || !engine_->IsConnected()) return;
  logAt(L::kDebug, "route_monitor.verifying_connectivity");
  if (Error err = engine_->SendEchoRequest()) {
    logAt(L::kWarn, "route_monitor.echo_test_failed", err);
    return;
  }
  logAt(L::kDebug, "route_monitor.connectivity_verified");
}

void RouteMonitor::reconnect(const std::string& reason) {
  if (options_.reconnectFn) {
    options_.reconnectFn(reason);
  } else if (engine_) {
    engine_->RequestReconnect(reason);
  }
}

int RouteMonitor::getConsecutiveFail() const {
  std::shared_lock<SharedMutex> lock(mutex_);
  return consecutiveFail_;
}

int RouteMonitor::increaseConsecutiveFail() {
  std::unique_lock<SharedMutex> lock(mutex_);
  // Counted and read under one lock, so the caller compares exactly the value it produced.
  return ++consecutiveFail_;
}

void RouteMonitor::resetConsecutiveFail() {
  std::unique_lock<SharedMutex> lock(mutex_);
  consecutiveFail_ = 0;
}

void RouteMonitor::markRecoverySuccess() {
  std::unique_lock<SharedMutex> lock(mutex_);
  lastRecovery_ = Clock::now();
}

Clock::time_point RouteMonitor::getLastRecovery() const {
  std::shared_lock<SharedMutex> lock(mutex_);
  return lastRecovery_;
}

}  // namespace velora
