#include "internal/dnspolicy/task_workers.h"

#include <chrono>
#include <thread>

namespace velora::dnspolicy {
namespace {

constexpr auto kWorkerIdleLife = std::chrono::seconds(30);

}  // namespace

TaskWorkers::~TaskWorkers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void TaskWorkers::Run(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (static_cast<size_t>(idle_) < tasks_.size()) {
      start = true;
      ++threads_;
    }
  }
  if (start) {
    std::thread([this] { work(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void TaskWorkers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, kWorkerIdleLife, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke || tasks_.empty()) break;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the owner can see this worker end
    lock.lock();
  }
  --threads_;
  // Notified under the lock: once the destructor sees the count fall it may free the set,
  // and this thread touches nothing of it after unlocking.
  ended_.notify_all();
}

}  // namespace velora::dnspolicy
