#include "internal/dnspolicy/task_workers.h"

#include <chrono>
#include <thread>

namespace velora::dnspolicy {
namespace {

constexpr auto kWorkerIdleLife = std::chrono::seconds(30);

}  // namespace

TaskWorkers& TaskWorkers::Shared() {
  static TaskWorkers* workers = new TaskWorkers();  // never destroyed: workers may outlive main
  return *workers;
}

void TaskWorkers::Run(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (static_cast<size_t>(idle_) < tasks_.size()) {
      start = true;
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
      ++idle_;
      const bool woke = cv_.wait_for(lock, kWorkerIdleLife, [&] { return !tasks_.empty(); });
      --idle_;
      if (!woke) return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace velora::dnspolicy
