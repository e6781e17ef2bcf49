// A one-slot queue of one outcome (an Error, success included).
//
// Post never waits: a result that finds the slot taken is dropped. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/runtime/context.h"

namespace velora {

class ResultSlot {
 public:
  // False when the slot was already taken (the result is dropped).
  bool TryPost(Error result) {
    std::function<void()> notify;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_.has_value()) return false;
      value_ = std::move(result);
      notify = std::move(on_post_);
      cv_.notify_all();
    }
    if (notify) notify();
    return true;
  }
  // Takes the result into *out and returns true; false when ctx ends first.
  bool Wait(const Ctx& ctx, Error* out) {
    ScopedOnDone wake(ctx, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || ctx->Done(); });
    if (!value_.has_value()) return false;
    *out = std::move(*value_);
    value_.reset();
    return true;
  }
  // Runs `fn` (once) when a result is posted, at once when one waits already.
  void OnPost(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (value_.has_value()) {
      lock.unlock();
      fn();
      return;
    }
    on_post_ = std::move(fn);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> value_;
  std::function<void()> on_post_;
};

}  // namespace velora
