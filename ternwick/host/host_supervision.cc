// The host's lifecycle half: keeps the runtime running while the user wants it, gives
// up after failures that need the user, stops it for sleep and brings it back on wake,
// passes network changes on, resumes a requested exit at launch and keeps the last
// snapshots for diagnostics.
#include <chrono>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/host/network_exit_host.h"

namespace velora::ternwick::host {
namespace {

constexpr auto kSuperviseTick = std::chrono::seconds(1);
constexpr auto kSuspendStopLimit = std::chrono::seconds(2);
constexpr auto kClearWantedLimit = std::chrono::seconds(2);
constexpr auto kRestartReadLimit = std::chrono::seconds(3);
constexpr auto kRestoreLimit = std::chrono::seconds(3);
constexpr size_t kHistoryLimit = 64;
constexpr char kPlatformPool[] = "platform_pool";

// Failures that a fresh start can cure: left to the supervision.
bool restartCondition(const exit::Snapshot& s) {
  // An exit that is off counts whatever its code is; evaluate asks only while the user wants a
  // run.
  if (s.State == exit::kStateOff) return true;
  return s.State == exit::kStateUnavailable &&
         (s.Code == exit::kPhysicalNetworkUnavailable || s.Code == exit::kPhysicalNetworkChanged ||
          s.Code == exit::kBackendUnavailable);
}

// The terminal codes and the three codes above don't overlap. An unavailable state with a code
// from neither group gets no automatic action.
bool needsUser(const exit::Snapshot& s) {
  return (s.State == exit::kStateAuthRequired || s.State == exit::kStateUnavailable) &&
         networkExitHost::terminalCode(s.Code);
}

}  // namespace

void Completion::complete() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so a waiter can't check done_ just before the change and then sleep
    // through the notification.
    done_ = true;
  }
  cv_.notify_all();
}

bool Completion::wait(const Ctx& ctx) {
  // The callback takes mu_ so that a cancel can't fall between the waiter's check and its sleep.
  // It is registered before the lock below is taken, and removed after that lock is released.
  ScopedOnDone wake(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_ || ctx->Done(); });
  // True also when the context ended at the same moment, as long as the work was completed.
  return done_;
}

// Evaluates after each event and at least about once a second without one. The tick catches what
// no event announces, such as an automatic task dropped because another was busy.
void networkExitHost::supervise() {
  std::shared_ptr<exit::Mailbox<exit::Event>> events = runtime_->Subscribe(ctx_);
  Clock::time_point nextTick = Clock::now() + kSuperviseTick;
  for (;;) {
    // The deadline is fixed, not counted anew for each event: with a tick due at 1.0 s and an
    // event at 0.4 s, the next wait lasts 0.6 s.
    std::optional<exit::Event> event = events->Take(Context::WithDeadline(ctx_, nextTick));
    if (ctx_->Done()) return;
    if (event) {
      remember(event->Snapshot);
    } else if (events->closed()) {
      return;
    } else {
      nextTick = Clock::now() + kSuperviseTick;
    }
    evaluate();
  }
}

void networkExitHost::remember(const exit::Snapshot& snapshot) {
  std::lock_guard<std::mutex> lock(historyMu_);
  // The 65th snapshot pushes out the first, so the oldest go first.
  history_.push_back(snapshot);
  while (history_.size() > kHistoryLimit) history_.pop_front();
}

std::vector<exit::Snapshot> networkExitHost::history() {
  std::lock_guard<std::mutex> lock(historyMu_);
  return {history_.begin(), history_.end()};
}

void networkExitHost::evaluate() {
  // Read without commands_, so this is only a first filter; the scheduled tasks check again under
  // the lock before they act.
  if (closing_ || !wanted_ || suspended_) return;
  exit::Snapshot current = runtime_->Snapshot();
  if (needsUser(current)) {
    // The snapshot is captured by value, because the task compares it with the state it finds once
    // it has the lock.
    schedule([this, current] { clearAfterTerminalFailure(current); });
  } else if (restartCondition(current)) {
    schedule([this] { recoverWanted(); });
  }
}

void networkExitHost::clearAfterTerminalFailure(const exit::Snapshot& trigger) {
  std::lock_guard<std::mutex> commands(commands_);
  // Read again under commands_: a command may have started a new run while this task waited, and
  // that run's wish must not be cleared.
  exit::Snapshot current = runtime_->Snapshot();
  // A run that moved on since the trigger is left alone.
  if (current.RunID != trigger.RunID || current.State != trigger.State || current.Code != trigger.Code) return;
  (void)clearWanted(Context::WithTimeout(ctx_, kClearWantedLimit));
}

void networkExitHost::schedule(std::function<void()> task) {
  if (closing_) return;
  bool idle = false;
  // One automatic task runs at a time. A dropped one isn't lost for good, since the next tick
  // evaluates the state again.
  if (!autoBusy_.compare_exchange_strong(idle, true)) return;  // dropped, not queued
  const bool launched = launchBackground([this, task = std::move(task)] {
    task();
    autoBusy_ = false;
  });
  // The task that would reset the flag never ran, so it is reset here; left set, it would block
  // later tasks.
  if (!launched) autoBusy_ = false;
}

void networkExitHost::recoverWanted() {
  std::shared_ptr<Completion> suspendDone;
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    suspendDone = suspendDone_;
  }
  // Waits for the suspend's stop before taking commands_. That stop needs the same lock, so
  // waiting with it held would leave both stuck until the host closes.
  if (suspendDone && !suspendDone->wait(ctx_)) return;
  std::lock_guard<std::mutex> commands(commands_);
  // The wait and the lock may have taken long, so the conditions are checked again.
  if (closing_ || !wanted_ || suspended_ || ctx_->Done()) return;
  const exit::Snapshot current = runtime_->Snapshot();
  // Other states belong to a run in progress or to one that needs the user.
  if (current.State != exit::kStateOff && current.State != exit::kStateUnavailable) return;
  const std::string key = activeKey();
  auto stored = store_->metadata(Context::WithTimeout(ctx_, kRestartReadLimit));
  // A failed read or one over its 3 s limit counts like a changed state: the wish is dropped.
  if (!stored.ok() || !stored->Identity || stored->Identity->key() != key || !stored->Requested) {
    wanted_ = false;  // never restarted from a state that no longer asks for it
    return;
  }
  // The outcome shows in the next evaluation.
  (void)runtime_->Start(ctx_, exit::StartOptions{stored->EnableIPv6, key, kPlatformPool});
}

Error networkExitHost::restore(const Ctx& ctx) {
  std::lock_guard<std::mutex> commands(commands_);
  if (closing_) return exitcodes::kClosed;
  auto stored = store_->metadata(ctx);
  if (!stored.ok()) return stored.error();
  // Needs both flags: the exit was requested when last recorded, and the user wants it resumed at
  // launch.
  if (!stored->Identity || !stored->Requested || !stored->ResumeOnLaunch) return Error();
  const std::string key = stored->Identity->key();
  setActiveKey(key);
  wanted_ = true;
  if (suspended_) return Error();  // the wake-up starts it
  auto run = runtime_->Start(ctx_, exit::StartOptions{stored->EnableIPv6, key, kPlatformPool});
  return run.ok() ? Error() : run.error();
}

Error networkExitHost::setResume(const Ctx& ctx, bool enabled) {
  std::lock_guard<std::mutex> commands(commands_);
  if (closing_) return exitcodes::kClosed;
  auto stored = store_->metadata(ctx);
  if (!stored.ok()) return stored.error();
  if (!stored->Identity) return exitcodes::kIdentityRequired;
  // The stored request passes through unchanged, so this neither starts nor stops a run.
  return store_->setIntent(ctx, stored->Identity->key(), stored->Requested, enabled);
}

Error networkExitHost::setIPv6(const Ctx& ctx, bool enabled) { return store_->setIPv6(ctx, enabled); }

void networkExitHost::startLifecycle() {
  startMonitoring();
  // In the background, so the caller waits neither for the store nor for the start.
  launchBackground([this] { (void)restore(Context::WithTimeout(ctx_, kRestoreLimit)); });
}

// Takes changes as text and ignores unknown ones. Nothing here waits for a stop or a start; those
// run as background tasks.
void networkExitHost::notify(const std::string& change) {
  if (closing_) return;
  if (change == "resumed") {
    // The exchange lets only the first of several equal notifications through, and a wake without
    // a recorded suspend does nothing.
    if (!suspended_.exchange(false)) return;
    runtime_->NotifyEnvironmentChange(change);
    schedule([this] { recoverWanted(); });
  } else if (change == "suspending") {
    if (suspended_.exchange(true)) return;
    // A sign-in in progress would hold commands_ and delay the stop below.
    cancelPending();
    runtime_->NotifyEnvironmentChange(change);
    auto done = std::make_shared<Completion>();
    {
      std::lock_guard<std::mutex> lock(lifecycleMu_);
      suspendDone_ = done;
    }
    // The wish to run stays, so that the exit comes back on wake.
    const bool launched = launchBackground([this, done] {
      {
        // The stop has its own 2 s limit, independent of the host's token, so a host that is
        // closing doesn't cut it short. The lock is released before the completion is reported, so
        // that recoverWanted can take it.
        std::lock_guard<std::mutex> commands(commands_);
        (void)runtime_->Stop(Context::WithTimeout(Context::Background(), kSuspendStopLimit), "environment_changed");
      }
      done->complete();
    });
    // Without this, recoverWanted would wait for a stop that never began.
    if (!launched) done->complete();
  } else if (change == "vpn_changed" || change == "network_changed") {
    runtime_->NotifyEnvironmentChange(change);
    schedule([this] { recoverWanted(); });
  }
}

// Adjusts the runtime's state for display. During sleep, a wanted exit shows as reconnecting with
// 0 sessions instead of off, because it is due back on wake; states such as auth required pass
// unchanged.
exit::Snapshot networkExitHost::snapshot() {
  exit::Snapshot s = runtime_->Snapshot();
  if (closing_ && s.State == exit::kStateOff) s.Code = std::string(exit::kClosed);
  if (suspended_ && wanted_ &&
      (s.State == exit::kStateOff || s.State == exit::kStateReady || s.State == exit::kStateInUse)) {
    s.State = std::string(exit::kStateReconnecting);
    s.Sessions = 0;
  }
  return s;
}

void networkExitHost::startMonitoring() {
  std::call_once(monitoring_, [this] {
    std::lock_guard<std::mutex> commands(commands_);
    if (closing_) return;
    auto* watching = dynamic_cast<NetworkWatch*>(network_.get());
    // A provider that can't watch, such as a plain test network, is accepted: the host then relies
    // on notify alone.
    if (watching == nullptr) return;
    auto changes = watching->Watch(ctx_);
    if (!changes.ok()) return;  // not retried: power and VPN notifications still arrive
    launchBackground([this, changes = *changes] {
      while (auto change = changes->Receive(ctx_)) notify(physical::environmentChangeText(*change));
    });
  });
}

std::shared_ptr<exit::Mailbox<exit::Event>> networkExitHost::subscribe(const Ctx& ctx) {
  return runtime_->Subscribe(ctx);
}

}  // namespace velora::ternwick::host
