#include "ternwick/exit/worker_pool.h"

namespace velora::ternwick::exit {

void PooledJob::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return finished_; });
}

bool PooledJob::Finished() {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

bool PooledJob::RunningHere() {
  std::lock_guard<std::mutex> lock(mu_);
  return !finished_ && runner_ == std::this_thread::get_id();
}

WorkerPool::WorkerPool(size_t maxIdle) : state_(std::make_shared<State>()) { state_->maxIdle = maxIdle; }

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [this] { return state_->workers == 0; });
}

WorkerPool& WorkerPool::Shared() {
  // Leaked on purpose: detached workers may still be returning at process exit.
  static WorkerPool* const pool = new WorkerPool(64);
  return *pool;
}

std::shared_ptr<PooledJob> WorkerPool::Run(std::function<void()> fn) {
  auto job = std::make_shared<PooledJob>();
  job->fn_ = std::move(fn);
  bool spawn = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->jobs.push_back(job);
    // Every waiting job needs a worker of its own: no job waits behind a long one.
    if (state_->jobs.size() > state_->idle) {
      ++state_->workers;
      spawn = true;
    }
  }
  if (spawn) {
    std::thread([state = state_] { Work(state); }).detach();
  } else {
    state_->work.notify_one();
  }
  return job;
}

size_t WorkerPool::Workers() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->workers;
}

size_t WorkerPool::Idle() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle;
}

// A worker holds the state, so the pool's destructor may return while the last worker
// still unlocks it.
void WorkerPool::Work(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    if (state->jobs.empty()) {
      if (state->stopping || state->idle >= state->maxIdle) break;
      ++state->idle;
      state->work.wait(lock, [&] { return !state->jobs.empty() || state->stopping; });
      --state->idle;
      continue;
    }
    std::shared_ptr<PooledJob> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    {
      std::lock_guard<std::mutex> l(job->mu_);
      job->runner_ = std::this_thread::get_id();
    }
    std::function<void()> fn = std::move(job->fn_);
    fn();
    fn = nullptr;  // the job's captures go before its end is announced
    {
      std::lock_guard<std::mutex> l(job->mu_);
      job->finished_ = true;
    }
    job->cv_.notify_all();
    job.reset();
    lock.lock();
  }
  --state->workers;
  state->ended.notify_all();
}

}  // namespace velora::ternwick::exit
