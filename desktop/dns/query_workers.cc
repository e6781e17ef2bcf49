/*
 * Moves fixed job slots round a cycle under one mutex: Acquire takes them from the free list, the
 * caller fills them, Submit puts them in a ring, and RunWorker handles them and frees them again.
 * Submit also counts jobs per sender, and the count drops when the handler has finished, not when
 * the job leaves the ring.
 */
#include "desktop/dns/query_workers.h"

#include <algorithm>

namespace velora {
namespace {

size_t AtLeastOne(size_t n) { return n == 0 ? 1 : n; }

}  // namespace

QueryWorkers::QueryWorkers(size_t pending, size_t perSender, Handler handler)
    : handler_(std::move(handler)), perSender_(AtLeastOne(perSender)), senders_(AtLeastOne(pending)) {
  pending = AtLeastOne(pending);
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
  // After Stop no more slots are given out, which lets the ring run dry.
  while (n < out.size() && !free_.empty() && !stopping_) {
    out[n++] = free_.back();
    free_.pop_back();
  }
  return n;
}

size_t QueryWorkers::Submit(std::span<QueryJob*> jobs) {
  if (jobs.empty()) return 0;
  size_t accepted = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every submitted job holds a slot, so the ring never overflows.
    for (QueryJob*& job : jobs) {
      if (!senders_.TryAdd(job->sender, perSender_)) continue;
      // With 4 slots, head 3 and 2 waiting, the job lands at (3 + 2) % 4 = 1.
      ready_[(readyHead_ + readyCount_++) % ready_.size()] = job;
      // Gathers accepted jobs at the front: for A, B, C with B refused, C swaps with B and the
      // span ends as A, C, B.
      std::swap(job, jobs[accepted++]);
    }
  }
  if (accepted == 1) {
    cv_.notify_one();
  } else if (accepted > 1) {
    cv_.notify_all();
  }
  return accepted;
}

void QueryWorkers::Release(std::span<QueryJob* const> jobs) {
  if (jobs.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  free_.insert(free_.end(), jobs.begin(), jobs.end());
}

size_t QueryWorkers::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Includes slots acquired but not yet submitted.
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
      if (done != nullptr) {
        senders_.Remove(done->sender);
        free_.push_back(done);
      }
      done = nullptr;
      cv_.wait(lock, [this] { return stopping_ || readyCount_ > 0; });
      // Stop alone doesn't end a worker; the ring must be empty too, so queued jobs still reach
      // the handler.
      if (readyCount_ == 0) return;
      job = ready_[readyHead_];
      readyHead_ = (readyHead_ + 1) % ready_.size();
      --readyCount_;
    }
    handler_(*job);
    // Clears the handle before the slot is reused, so the next job can't inherit it.
    job->connection = -1;
    done = job;
  }
}

}  // namespace velora
