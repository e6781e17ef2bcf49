// A one-slot mailbox: the newest value replaces an unread one, so a producer never
// blocks; a consumer waits for a value, for the end of its context or for the close.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/runtime/context.h"

namespace velora::ternwick::exit {

template <class T>
class Mailbox {
 public:
  // Puts `value`, replacing an unread one; false (nothing put) once closed.
  bool Put(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
      slot_ = std::move(value);
    }
    cv_.notify_all();
    return true;
  }
  // Takes the unread value, if any, without waiting.
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    return takeLocked();
  }
  // Waits for a value; nothing when `ctx` ends first or the mailbox is closed and empty.
  std::optional<T> Take(const Ctx& ctx) {
    ScopedOnDone wake(ctx, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_ || ctx->Done(); });
    return takeLocked();
  }
  // Refuses later puts and wakes waiting takers; an unread value stays readable.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

}  // namespace velora::ternwick::exit
