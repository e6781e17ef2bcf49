// Cancellation contexts.
//
// Every blocking operation takes a context and returns early once it is done (cancelled
// or past its deadline). A child context is done when its parent is; cancelling a child
// leaves the parent alone. Threads are never killed: they watch their context, and code
// that blocks in the operating system registers an OnDone callback that unblocks it
// (closing a socket, signalling an event).
//
// Thread-safe: any thread may cancel, wait or register callbacks.
// Portable: standard library only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/runtime/error.h"

namespace velora {

// Returned by Context::Err.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using Ctx = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root context: never done.
  static Ctx Background();
  // A child that is done when Cancel() is called on it or when the parent is done.
  static Ctx WithCancel(const Ctx& parent);
  // A child that is also done at `deadline` (or at the parent's earlier deadline).
  static Ctx WithDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx WithTimeout(const Ctx& parent, Clock::duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Marks this context (and its descendants) done with kErrCanceled. Idempotent.
  void Cancel();
  bool Done() const;
  // Success while running; kErrCanceled or kErrDeadlineExceeded once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until done. Returns Err().
  Error Wait() const;
  // Blocks until done or `timeout` passes; returns true when done.
  bool WaitFor(Clock::duration timeout) const;

  // Runs `fn` once when the context becomes done (at once, on this thread, when it
  // already is). Returns a handle for RemoveOnDone. Callbacks run on the cancelling
  // thread outside any lock of this context.
  uint64_t OnDone(std::function<void()> fn);
  // Unregisters a callback; a no-op when it already ran. When the callbacks are running
  // on another thread, waits for them to finish, so whatever a callback touches may be
  // released once this returns.
  void RemoveOnDone(uint64_t handle);

  // Internal: constructor tag so that only the factories create contexts.
  struct Private {};
  explicit Context(Private) {}

 private:
  void Finish(const Error& reason);
  void AttachToParent(const Ctx& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  // Written under mu_ (after err_); read without it by Done().
  std::atomic<bool> done_{false};
  std::optional<Clock::time_point> deadline_;
  std::weak_ptr<Context> parent_;
  uint64_t parent_handle_ = 0;
  uint64_t next_handle_ = 1;
  bool running_callbacks_ = false;
  std::thread::id runner_;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

// Durations and deadlines made from outside values (configuration seconds) saturate at
// the clock's range instead of wrapping: a huge value means "practically never".
Clock::duration SaturatingSeconds(int64_t seconds);
Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d);

// Sleeps for `d` unless the context ends first; returns ctx->Err() in that case.
Error SleepFor(const Ctx& ctx, Clock::duration d);

// Unregisters an OnDone callback when it goes out of scope.
class ScopedOnDone {
 public:
  ScopedOnDone(Ctx ctx, std::function<void()> fn) : ctx_(std::move(ctx)), handle_(ctx_->OnDone(std::move(fn))) {}
  ~ScopedOnDone() { ctx_->RemoveOnDone(handle_); }
  ScopedOnDone(const ScopedOnDone&) = delete;
  ScopedOnDone& operator=(const ScopedOnDone&) = delete;

 private:
  Ctx ctx_;
  uint64_t handle_;
};

}  // namespace velora
