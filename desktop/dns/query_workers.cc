#include "desktop/dns/query_workers.h"

namespace velora {

QueryWorkers::QueryWorkers(size_t pending, Handler handler) : handler_(std::move(handler)) {
  if (pending == 0) pending = 1;
  slots_.reserve(pending);
  ready_.resize(pending);
  free_.reserve(pending);
  for (size_t i = 0; i < pending; ++i) {
    slots_.push_back(std::make_unique<QueryJob>());
    free_.push_back(slots_.back().get());
  }
}

size_t QueryWorkers::Acquire(std::span<QueryJob*> out) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  while (n < out.size() && !free_.empty() && !stopping_) {
    out[n++] = free_.back();
    free_.pop_back();
  }
  return n;
}

void QueryWorkers::Submit(std::span<QueryJob* const> jobs) {
  if (jobs.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every submitted job holds a slot, so the ring never overflows.
    for (QueryJob* job : jobs) ready_[(readyHead_ + readyCount_++) % ready_.size()] = job;
  }
  if (jobs.size() == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
}

void QueryWorkers::Release(std::span<QueryJob* const> jobs) {
  if (jobs.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  free_.insert(free_.end(), jobs.begin(), jobs.end());
}

size_t QueryWorkers::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slots_.size() - free_.size();
}

void QueryWorkers::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void QueryWorkers::RunWorker() {
  QueryJob* done = nullptr;
  for (;;) {
    QueryJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (done != nullptr) free_.push_back(done);
      done = nullptr;
      cv_.wait(lock, [this] { return stopping_ || readyCount_ > 0; });
      if (readyCount_ == 0) return;
      job = ready_[readyHead_];
      readyHead_ = (readyHead_ + 1) % ready_.size();
      --readyCount_;
    }
    handler_(*job);
    job->connection = -1;
    done = job;
  }
}

}  // namespace velora
