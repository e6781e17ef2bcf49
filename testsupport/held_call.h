// Holds a call made on another thread until the test lets it go, and tells the test when
// the call has arrived: for driving a race to one known point.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velora::testsupport {

class HeldCall {
 public:
  // Called by the held call: marks it arrived, then waits for Release.
  void Hold() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  // True once the call has arrived (false after `limit` without it).
  bool WaitEntered(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace velora::testsupport
