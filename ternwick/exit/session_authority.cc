/*
 * Keeps a movable expiry and cancels a context when it is reached. A watch thread sleeps until the
 * expiry; Update moves the expiry and wakes it, while Stop or the parent's end cancels the context
 * and wakes it too. The mutex guards the expiry and its flags.
 */
#include "ternwick/exit/session_authority.h"

namespace velora::ternwick::exit {
namespace {

// The steady-clock instant of a wall-clock time.
velora::Clock::time_point SteadyAt(WallTime t) {
  return SaturatingAdd(velora::Clock::now(), std::chrono::duration_cast<velora::Clock::duration>(t - WallClock::now()));
}

}  // namespace

std::shared_ptr<SessionAuthority> SessionAuthority::New(const Ctx& parent, WallTime expires) {
  std::shared_ptr<SessionAuthority> a(new SessionAuthority(parent, expires));
  // The thread gets a raw pointer because a shared one would keep the authority alive, and the
  // destructor that stops the thread would never run.
  a->watcher_ = PooledThread([raw = a.get()] { raw->Watch(); });
  return a;
}

SessionAuthority::SessionAuthority(const Ctx& parent, WallTime expires)
    : expires_(expires), ctx_(Context::WithCancel(parent)) {}

SessionAuthority::~SessionAuthority() { Stop(); }

WallTime SessionAuthority::Deadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return expires_;
}

bool SessionAuthority::Update(WallTime expires) {
  std::lock_guard<std::mutex> lock(mu_);
  const WallTime now = WallClock::now();
  // The current expiry is tested too: the watcher may not have woken yet, and a lapsed authority
  // must not be extended in that gap.
  if (expired_ || ctx_->Done() || !(expires_ > now) || !(expires > now)) return false;
  if (expires == expires_) return true;
  expires_ = expires;
  changed_ = true;
  cv_.notify_all();
  return true;
}

void SessionAuthority::Stop() {
  ctx_->Cancel();
  {
    // Taking the lock first keeps this wake-up from falling between the watcher's check of the
    // context and its wait.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  if (watcher_.runningHere()) return;
  std::call_once(joined_, [this] {
    if (watcher_.joinable()) watcher_.join();
  });
}

void SessionAuthority::Watch() {
  ScopedOnDone wake(ctx_, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (ctx_->Done()) return;
    if (!(expires_ > WallClock::now())) {
      expired_ = true;  // under the lock, so no update slips in after the expiry
      // Cancelling can run the wake hook above, which takes this mutex.
      lock.unlock();
      ctx_->Cancel();
      return;
    }
    changed_ = false;
    cv_.wait_until(lock, SteadyAt(expires_), [&] { return changed_ || ctx_->Done(); });
  }
}

std::pair<Ctx, std::function<void()>> AuthorizedContext(const SessionRequest& request, const Ctx& caller) {
  if (!request.Authority) {
    Ctx ctx = Context::WithDeadline(caller, SteadyAt(request.Account.ExpiresAt));
    return {ctx, [ctx] { ctx->Cancel(); }};
  }
  Ctx ctx = Context::WithCancel(caller);
  Ctx authority = request.Authority->context();
  const uint64_t hook = authority->OnDone([ctx] { ctx->Cancel(); });
  return {ctx, [ctx, authority, hook] {
            authority->RemoveOnDone(hook);
            ctx->Cancel();
          }};
}

}  // namespace velora::ternwick::exit
