/*
 * Carries cancellation and deadlines down a tree of contexts. A child registers a callback with
 * its parent, and a context with its own deadline also queues an entry with the shared timer
 * thread. Cancel, the parent's callback and the timer all meet in Finish, where the first caller
 * sets the reason, wakes the waiters and runs the callbacks. The timer's lock and a context's lock
 * are never held together, and callbacks run with neither held.
 */
#include "internal/runtime/context.h"

#include <limits>
#include <set>
#include <thread>
#include <utility>

namespace velora {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// One process-wide thread fires deadlines. It holds contexts weakly, so an abandoned
// context is simply skipped. Never destroyed: contexts may outlive static destruction.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // Queues `fire` for `ctx` at `when` (one entry per context).
  void Add(Clock::time_point when, const Ctx& ctx, std::function<void(Context&)> fire) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace(ctx.get(), Entry{when, ctx, std::move(fire)});
    order_.emplace(when, ctx.get());
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

  // A context that ended or went away takes its entry out: a deadline hours ahead must
  // not hold the context's memory until then.
  void Remove(const Context* ctx) {
    // Entries are keyed by address, so the destructor must come through here before the memory can
    // be reused. Finding nothing is normal: the timer takes an entry out before firing it, and a
    // context made by WithCancel never had one.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(ctx);
    if (it == entries_.end()) return;
    order_.erase({it->second.when, ctx});
    entries_.erase(it);
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (order_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto [when, key] = *order_.begin();
      // An early or spurious wake-up returns to the top, because a sooner entry may have been
      // added or this one removed.
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      order_.erase(order_.begin());
      auto it = entries_.find(key);
      Entry e = std::move(it->second);
      entries_.erase(it);
      // Firing ends in Finish, which calls Remove and takes this same lock. The strong reference
      // also ends before relocking, since dropping the last one runs the destructor, which calls
      // Remove too.
      lock.unlock();
      if (auto ctx = e.ctx.lock()) e.fire(*ctx);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const Context*, Entry> entries_;
  std::set<std::pair<Clock::time_point, const Context*>> order_;  // soonest first
  bool started_ = false;
};

}  // namespace

Ctx Context::Background() {
  static Ctx background = std::make_shared<Context>(Private{});
  return background;
}

Ctx Context::WithCancel(const Ctx& parent) {
  auto ctx = std::make_shared<Context>(Private{});
  if (parent) {
    // Set before attaching, because a parent that is already done runs Finish at once and Finish
    // reads deadline_. No timer entry is needed: the parent's end brings this context down.
    ctx->deadline_ = parent->deadline_;
    ctx->AttachToParent(parent);
  }
  return ctx;
}

Ctx Context::WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  auto ctx = std::make_shared<Context>(Private{});
  if (parent && parent->deadline_ && *parent->deadline_ <= deadline) {
    ctx->deadline_ = parent->deadline_;
  } else {
    ctx->deadline_ = deadline;
  }
  // Attaching comes before the clock check, so a parent that is already cancelled passes on its
  // own reason and the Finish below changes nothing.
  if (parent) ctx->AttachToParent(parent);
  if (Clock::now() >= *ctx->deadline_) {
    ctx->Finish(kErrDeadlineExceeded);
    return ctx;
  }
  DeadlineTimer::Get().Add(*ctx->deadline_, ctx, [](Context& c) { c.Finish(kErrDeadlineExceeded); });
  // The parent may have ended it meanwhile, before its entry existed to be taken out.
  if (ctx->Done()) DeadlineTimer::Get().Remove(ctx.get());
  return ctx;
}

Ctx Context::WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

void Context::AttachToParent(const Ctx& parent) {
  parent_ = parent;
  std::weak_ptr<Context> weak = shared_from_this();
  // The weak reference lets the child die while still registered. The parent is captured as a raw
  // pointer because a strong one, stored in the parent's own callbacks, would keep the parent
  // alive; the callback runs only inside a call on the parent.
  parent_handle_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto self = weak.lock()) self->Finish(parent_raw->Err());
  });
}

Context::~Context() {
  if (deadline_) DeadlineTimer::Get().Remove(this);
  if (auto parent = parent_.lock()) parent->RemoveOnDone(parent_handle_);
}

void Context::Cancel() { Finish(kErrCanceled); }

void Context::Finish(const Error& reason) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    // A done context always holds an error, even when the reason passed in is success.
    err_ = reason.ok() ? kErrCanceled : reason;
    done_.store(true, std::memory_order_release);
    // Taking the callbacks out under the lock that sets done_ means each one is either in this
    // batch or runs directly in OnDone, never both.
    callbacks.swap(callbacks_);
    running_callbacks_ = true;
    runner_ = std::this_thread::get_id();
  }
  if (deadline_) DeadlineTimer::Get().Remove(this);
  cv_.notify_all();
  for (auto& [handle, fn] : callbacks) fn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_callbacks_ = false;
  }
  // The first notification releases Wait and WaitFor before the callbacks run; this one releases
  // RemoveOnDone after them.
  cv_.notify_all();
}

// Asked per packet on hot paths: a load, not a lock.
bool Context::Done() const { return done_.load(std::memory_order_acquire); }

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

Error Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return done_.load(); });
  return err_;
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, SaturatingAdd(Clock::now(), timeout), [this] { return done_.load(); });
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!done_) {
      uint64_t handle = next_handle_++;
      callbacks_.emplace(handle, std::move(fn));
      return handle;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t handle) {
  if (handle == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  callbacks_.erase(handle);
  // A callback may remove a handle or destroy a child on the thread that runs it; waiting there
  // would be waiting for itself.
  if (runner_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !running_callbacks_; });
  }
}

Clock::duration SaturatingSeconds(int64_t seconds) {
  using Seconds = std::chrono::duration<int64_t>;
  constexpr int64_t kMax = std::chrono::duration_cast<Seconds>(Clock::duration::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<Seconds>(Clock::duration::min()).count();
  // Compared in seconds, before the conversion multiplies and could overflow. With a 64-bit
  // nanosecond clock kMax is 9223372036.
  if (seconds >= kMax) return Clock::duration::max();
  if (seconds <= kMin) return Clock::duration::min();
  return std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
}

Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d) {
  const Clock::rep base = t.time_since_epoch().count();
  const Clock::rep step = d.count();
  // Tested by subtraction so that the check itself cannot overflow: with base at max - 2 and a
  // step of 5, base exceeds max - 5 and the result is max.
  if (step > 0 && base > std::numeric_limits<Clock::rep>::max() - step) return Clock::time_point::max();
  if (step < 0 && base < std::numeric_limits<Clock::rep>::min() - step) return Clock::time_point::min();
  return t + d;
}

Error SleepFor(const Ctx& ctx, Clock::duration d) {
  if (ctx->WaitFor(d)) return ctx->Err();
  return Error();
}

}  // namespace velora
