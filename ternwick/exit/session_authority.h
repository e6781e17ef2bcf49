// The session authority: turns an account lease's expiry into a cancellation context
// that ends at the expiry, can be moved when the control service extends the lease, and
// can be ended by the control engine at any time. Once ended it never revives.
//
// Thread-safe: the control engine updates and stops it, the session handler reads its
// deadline and context; a watch thread of its own ends the context at the expiry.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/runtime/context.h"
#include "ternwick/exit/runtime.h"
#include "ternwick/exit/worker_pool.h"

namespace velora::ternwick::exit {

class SessionAuthority {
 public:
  // A running authority whose context is a child of `parent`, ending at `expires`.
  static std::shared_ptr<SessionAuthority> New(const Ctx& parent, WallTime expires);
  ~SessionAuthority();
  SessionAuthority(const SessionAuthority&) = delete;
  SessionAuthority& operator=(const SessionAuthority&) = delete;

  WallTime Deadline() const;
  // Whether the authority still holds and now runs until `expires`: false (nothing
  // changes) once ended, when the current expiry has passed, or when `expires` is not
  // in the future.
  bool Update(WallTime expires);
  // Ends the context and waits for the watch thread. Any thread, any number of times.
  void Stop();
  const Ctx& context() const { return ctx_; }

 private:
  SessionAuthority(const Ctx& parent, WallTime expires);
  void Watch();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime expires_;
  bool changed_ = false;
  bool expired_ = false;
  const Ctx ctx_;
  PooledThread watcher_;
  std::once_flag joined_;
};

// The session's authorised context, derived from `caller`: it ends with the caller's
// context and with the request's authority (or, without one, at the account's expiry).
// The function ends it and removes the hook on the authority.
std::pair<Ctx, std::function<void()>> AuthorizedContext(const SessionRequest& request, const Ctx& caller);

}  // namespace velora::ternwick::exit
