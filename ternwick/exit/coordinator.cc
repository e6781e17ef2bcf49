/*
 * Owns the life of exit runs, at most one active at a time, and publishes their state as numbered
 * snapshots. Start creates a run and a thread that prepares identity, token, lock and network in
 * turn, hands over to the engine and finally settles the end state. Engine updates pass through a
 * filter into the shared snapshot, from where they go to subscribers and diagnostics. commands_
 * puts Start, Stop and Close in sequence, while mu_ guards the state they share with run threads;
 * where both are needed, commands_ is taken first.
 */
#include "ternwick/exit/coordinator.h"

#include <algorithm>
#include <array>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/runtime/format.h"
#include "internal/runtime/os_random.h"
#include "internal/runtime/strings.h"

namespace velora::ternwick::exit {
namespace {

class SystemClock : public Clock {
 public:
  WallTime Now() override { return WallClock::now(); }
};

// An empty string counts as blank too.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

// Waits until `signal` or `ctx` is done; true when `signal` is.
bool WaitEither(const Ctx& signal, const Ctx& ctx) {
  // The waiter is a child of signal and is also cancelled from ctx, so either one wakes the single
  // wait below.
  Ctx waiter = Context::WithCancel(signal);
  {
    ScopedOnDone wake(ctx, [waiter] { waiter->Cancel(); });
    waiter->Wait();
  }
  // If both are done, signal wins, so a run that ended just as the caller's time ran out still
  // counts as ended.
  return signal->Done();
}

// ctx asks the run to stop, and done tells that it has ended; the two can be far apart while the
// engine winds down. path, stopRequested and suspended are guarded by the coordinator's mu_.
struct Run {
  std::string id;
  StartOptions options;
  Ctx ctx;
  Ctx done = Context::WithCancel(Context::Background());  // raised when the run has ended
  std::shared_ptr<Mailbox<std::string>> changes = std::make_shared<Mailbox<std::string>>();
  std::shared_ptr<NetworkPath> path;
  bool stopRequested = false;
  bool suspended = false;
};

struct Subscriber {
  std::shared_ptr<Mailbox<Event>> mailbox;
  Ctx ctx;
  // Zero until the hook is registered; Close removes only hooks that are not zero.
  uint64_t hook = 0;
};

class Coordinator : public Runtime, public std::enable_shared_from_this<Coordinator> {
 public:
  explicit Coordinator(Dependencies deps) : deps_(std::move(deps)) {
    if (!deps_.Clock) deps_.Clock = std::make_shared<SystemClock>();
    if (deps_.Diagnostics) {
      diagnostics_ = std::make_shared<Mailbox<Event>>();
      diagnosticsThread_ = std::thread([this] { RunDiagnostics(); });
    }
  }

  // Close gets a context without a deadline, so it waits for an active run however long that
  // takes. It also raises closedCh_, which lets the diagnostics thread be joined.
  ~Coordinator() override {
    (void)Close(Context::Background());
    // Every run's thread ends before the coordinator goes: none may outlive it (or the
    // process) while it unwinds.
    for (auto& [run, thread] : runThreads_) thread.join();
    if (diagnosticsThread_.joinable()) diagnosticsThread_.join();
  }

  Result<std::string> Start(const Ctx& ctx, const StartOptions& options) override {
    if (!ctx || ctx->Done() || Blank(options.IdentityKey) || options.IdentityKey.size() > kMaxIdentityKeyBytes ||
        options.Scope != kScopePlatformPool) {
      return CodeError(kInvalidOptions);
    }
    std::lock_guard<std::mutex> commands(commands_);
    JoinEndedRuns();
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return CodeError(kClosed);
    if (active_) {
      // Reached when an earlier Stop or Close gave up waiting before the run ended. Otherwise
      // Start is repeatable: equal options return the running ID, and different ones give
      // identity_conflict.
      if (active_->stopRequested) return CodeError(kAlreadyRunning);
      if (active_->options == options) return active_->id;
      return CodeError(kIdentityConflict);
    }
    auto id = NewRandomID();
    if (!id.ok()) return CodeError(kInternalFailure);
    auto run = std::make_shared<Run>();
    run->id = *id;
    run->options = options;
    // Derived from the caller's context, so cancelling that context later ends the run as a stop,
    // not as a failure.
    run->ctx = Context::WithCancel(ctx);
    active_ = run;
    exit::Snapshot next;
    next.RunID = run->id;
    // The snapshot is new but the number carries on, so sequence numbers keep rising from one run
    // to the next.
    next.Sequence = state_.Sequence + 1;
    next.State = std::string(kStateAuthorizing);
    next.Scope = options.Scope;
    state_ = next;
    PublishLocked();
    // Joined once the run has ended (next Start, Close, or the destructor).
    runThreads_.emplace_back(run, std::thread([this, run] { Execute(run); }));
    return run->id;
  }

  // The run ID is not consulted: whichever run is active is stopped.
  Error Stop(const Ctx& ctx, const std::string&) override {
    std::lock_guard<std::mutex> commands(commands_);
    return StopLocked(ctx);
  }

  exit::Snapshot Snapshot() override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }

  std::shared_ptr<Mailbox<Event>> Subscribe(const Ctx& ctx) override {
    auto mailbox = std::make_shared<Mailbox<Event>>();
    std::unique_lock<std::mutex> lock(mu_);
    // A refused subscriber gets a mailbox that is already closed instead of an error.
    if (closed_ || !ctx || ctx->Done() || subs_.size() >= kMaxSubscribers) {
      mailbox->Close();
      return mailbox;
    }
    subs_.push_back({mailbox, ctx, 0});
    // Put while mu_ is held, so the current state comes before any event published later.
    mailbox->Put(Event{state_});
    // The lock must be released first: a hook that runs at once calls Unsubscribe, which takes
    // mu_.
    lock.unlock();
    // The hook removes the subscription when the subscriber's context ends; it may run
    // at once, on this thread.
    std::weak_ptr<Coordinator> weak = weak_from_this();
    const uint64_t hook = ctx->OnDone([weak, mailbox] {
      if (auto self = weak.lock()) self->Unsubscribe(mailbox);
    });
    lock.lock();
    // Looked up again because the entry may have been removed while the lock was released.
    for (auto& s : subs_) {
      if (s.mailbox == mailbox) s.hook = hook;
    }
    return mailbox;
  }

  void NotifyEnvironmentChange(const std::string& change) override {
    if (change != kChangeResumed && change != kChangeSuspending && change != kChangeVpnChanged &&
        change != kChangeNetworkChanged) {
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_) return;
    if (change == kChangeSuspending) active_->suspended = true;
    if (change == kChangeResumed) active_->suspended = false;
    // During a suspension, whatever arrives is delivered as suspending, so a network change cannot
    // wake the engine early.
    std::string deliver = active_->suspended ? std::string(kChangeSuspending) : change;
    std::optional<std::string> pending = active_->changes->TryTake();
    // A resumed that the engine has not yet taken outlasts a later change. If vpn_changed replaced
    // it, an engine waiting in suspension would miss the one change that releases it.
    if (pending && *pending == kChangeResumed && deliver != kChangeSuspending) deliver = std::string(kChangeResumed);
    active_->changes->Put(deliver);
  }

  Error Close(const Ctx& ctx) override {
    std::lock_guard<std::mutex> commands(commands_);
    std::vector<Subscriber> removed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        closed_ = true;
        closedCh_->Cancel();
      }
      // Subscribers are detached before the run is stopped, so they do not receive the stopping
      // and off states that follow. Their hooks are removed after mu_ is released, because a hook
      // takes it as well.
      removed.swap(subs_);
      for (auto& s : removed) s.mailbox->Close();
    }
    for (auto& s : removed) {
      if (s.hook) s.ctx->RemoveOnDone(s.hook);
    }
    Error err = StopLocked(ctx);
    JoinEndedRuns();
    return err;
  }

 private:
  // Finds nothing if Close has already detached the subscriber, and then does nothing.
  void Unsubscribe(const std::shared_ptr<Mailbox<Event>>& mailbox) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(subs_.begin(), subs_.end(), [&](const Subscriber& s) { return s.mailbox == mailbox; });
    if (it == subs_.end()) return;
    it->mailbox->Close();
    subs_.erase(it);
  }

  // Joins the threads of runs that have ended; called with commands_ held and mu_ not
  // held (a run's last step takes mu_ before it signals its end).
  void JoinEndedRuns() {
    for (auto it = runThreads_.begin(); it != runThreads_.end();) {
      if (!it->first->done->Done()) {
        ++it;
        continue;
      }
      it->second.join();
      it = runThreads_.erase(it);
    }
  }

  // Needs commands_ held and mu_ free. It waits for the run to end, and the run needs mu_ to do
  // so.
  Error StopLocked(const Ctx& ctx) {
    std::shared_ptr<Run> run;
    std::shared_ptr<NetworkPath> path;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!active_) {
        // With no active run, a leftover failure such as unavailable is reset to off. A further
        // Stop changes nothing and publishes nothing.
        if (state_.State != kStateOff || !state_.Code.empty()) {
          state_.State = std::string(kStateOff);
          state_.Code.clear();
          state_.Sessions = 0;
          state_.Sequence++;
          PublishLocked();
        }
        return Error();
      }
      run = active_;
      state_.State = std::string(kStateStopping);
      run->stopRequested = true;
      state_.Sequence++;
      PublishLocked();
      run->ctx->Cancel();
      path = run->path;
    }
    // Closed before the wait and outside mu_. Finish closes the same path again, so a NetworkPath
    // must accept repeated Close calls.
    if (path) (void)path->Close();
    // If ctx ends first, the run stays active with stopRequested set and still ends on its own
    // thread.
    if (!WaitEither(run->done, ctx)) return ctx->Err();
    return Error();
  }

  // Call with mu_ held, so that events enter the mailboxes in the order of their sequence numbers.
  void PublishLocked() {
    Event event{state_};
    if (diagnostics_) diagnostics_->Put(event);
    for (auto& s : subs_) s.mailbox->Put(event);
  }

  void RunDiagnostics() {
    for (;;) {
      std::optional<Event> event = diagnostics_->Take(closedCh_);
      // Once the coordinator is closed the thread leaves, even if it has just taken an event.
      if (!event || closedCh_->Done()) return;
      // Called without mu_ and on its own thread, so a slow recorder does not hold up runs or
      // commands.
      deps_.Diagnostics->Record(*event);
    }
  }

  // Runs the checks in order and returns at the first failure. A lease already acquired stays in
  // the output argument, so Finish releases it even when the network step fails.
  Error Prepare(const std::shared_ptr<Run>& run, std::shared_ptr<Lease>* lease, RunEnvironment* env) {
    const Ctx& ctx = run->ctx;
    auto identity = deps_.Identity->Resolve(ctx, run->options.IdentityKey);
    if (!identity.ok()) {
      std::string code = PublicCode(identity.error());
      // A resolver error without a usable public code is reported as identity_required; a public
      // one such as identity_expired is kept.
      return CodeError(code == kInternalFailure ? kIdentityRequired : code);
    }
    if (identity->Key != run->options.IdentityKey || identity->OwnerID.empty() || identity->DeviceID.empty() ||
        identity->TokenReference.empty()) {
      return CodeError(kIdentityRequired);
    }
    // An identity that expires exactly now counts as expired.
    if (!(identity->ExpiresAt > deps_.Clock->Now())) return CodeError(kIdentityExpired);
    auto token = deps_.Secrets->Read(ctx, identity->TokenReference);
    if (!token.ok() || token->empty()) return CodeError(kCredentialUnavailable);
    auto acquired = deps_.Lock->Acquire(ctx);
    if (!acquired.ok()) return CodeError(PublicCode(acquired.error()));
    *lease = *acquired;
    auto path = deps_.Network->Acquire(ctx);
    if (!path.ok()) return CodeError(kPhysicalNetworkUnavailable);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stored under mu_ so that StopLocked can find the path and close it while the engine is
      // using it.
      run->path = *path;
    }
    env->EnableIPv6 = run->options.EnableIPv6;
    env->RunID = run->id;
    env->Identity = *identity;
    env->DeviceToken = std::move(*token);
    env->Network = *path;
    env->Scope = run->options.Scope;
    env->Changes = run->changes;
    return Error();
  }

  void Execute(const std::shared_ptr<Run>& run) {
    std::shared_ptr<Lease> lease;
    RunEnvironment env;
    Error err = Prepare(run, &lease, &env);
    if (!err) {
      if (run->ctx->Done()) {
        // Stopped during preparation: ends without error.
      } else if (env.Network->Validate(run->ctx)) {
        err = CodeError(kPhysicalNetworkChanged);
      } else {
        ApplyUpdate(run, Update{std::string(kStateConnecting), "", 0, 0, 0});
        err = deps_.Engine->Run(run->ctx, env, [this, run](const Update& u) { ApplyUpdate(run, u); });
      }
    }
    Finish(run, err, lease);
  }

  void Finish(const std::shared_ptr<Run>& run, const Error& err, const std::shared_ptr<Lease>& lease) {
    // Must be read before the next line cancels the context, or each end would look like a stop.
    const bool tokenEnded = run->ctx->Done();
    run->ctx->Cancel();
    std::shared_ptr<NetworkPath> path;
    {
      std::lock_guard<std::mutex> lock(mu_);
      path = run->path;
    }
    if (path) (void)path->Close();
    // Path and lease are released before active_ is cleared, so a new Start cannot meet the old
    // run's lease.
    if (lease) lease->Close();
    std::lock_guard<std::mutex> lock(mu_);
    if (active_ == run) {
      active_.reset();
      state_.Sessions = 0;
      if (tokenEnded || run->stopRequested) {
        state_.State = std::string(kStateOff);
        state_.Code.clear();
      } else {
        // An engine that returns no error although nobody stopped it ends here as
        // internal_failure, and so as unavailable.
        state_.Code = PublicCode(err);
        state_.State = std::string(IsAuthCode(state_.Code) ? kStateAuthRequired : kStateUnavailable);
      }
      state_.Sequence++;
      PublishLocked();
    }
    // Raised while mu_ is still held, so whoever finds active_ cleared by this run also finds done
    // raised.
    run->done->Cancel();
  }

  void ApplyUpdate(const std::shared_ptr<Run>& run, const Update& u) {
    std::lock_guard<std::mutex> lock(mu_);
    // Drops late updates, so an engine still winding down cannot overwrite stopping or the state
    // of a newer run.
    if (active_ != run || run->ctx->Done() || state_.State == kStateStopping) return;
    if (u.State != kStateReady && u.State != kStateInUse && u.State != kStateConnecting &&
        u.State != kStateUnavailable && u.State != kStateReconnecting && u.State != kStateAuthRequired) {
      return;
    }
    state_.State = u.State;
    // An unknown code becomes internal_failure, so subscribers see only public codes.
    state_.Code = u.Code.empty() ? std::string() : PublicCode(CodeError(u.Code));
    // Published as 0 or 1: a count of 3 becomes 1, and a negative one becomes 0.
    state_.Sessions = std::clamp<int64_t>(u.Sessions, 0, 1);
    state_.BytesIn = u.BytesIn;
    state_.BytesOut = u.BytesOut;
    state_.Sequence++;
    PublishLocked();
  }

  std::mutex commands_;
  std::mutex mu_;
  Dependencies deps_;
  bool closed_ = false;
  std::shared_ptr<Run> active_;
  exit::Snapshot state_;
  std::vector<Subscriber> subs_;
  Ctx closedCh_ = Context::WithCancel(Context::Background());
  std::shared_ptr<Mailbox<Event>> diagnostics_;
  std::thread diagnosticsThread_;
  std::vector<std::pair<std::shared_ptr<Run>, std::thread>> runThreads_;  // under commands_
};

}  // namespace

// Sixteen random bytes give 32 hexadecimal digits; the padding keeps a byte such as 0x0a two
// digits wide. A failed random read is returned, not replaced by a weaker ID.
Result<std::string> NewRandomID() {
  std::array<uint8_t, 16> bytes{};
  if (Error err = OsRandomBytes(bytes.data(), bytes.size())) return err;
  std::string out;
  for (uint8_t b : bytes) out += Sprintf("%02x", b);
  return out;
}

// Clock and Diagnostics are optional and not checked: the coordinator supplies a system clock, and
// without Diagnostics it starts no recording thread.
Result<std::shared_ptr<Runtime>> NewRuntime(Dependencies deps) {
  if (!deps.Identity || !deps.Secrets || !deps.Network || !deps.Lock || !deps.Engine) {
    return CodeError(kInvalidOptions);
  }
  // Shared ownership is required, because Subscribe takes a weak pointer to the coordinator for
  // its hooks.
  return std::shared_ptr<Runtime>(std::make_shared<Coordinator>(std::move(deps)));
}

}  // namespace velora::ternwick::exit
