// Reusable worker threads for the exit's short control calls and each session's pieces
// (frame reader, writer, authority watch). Starting a thread per call faults a new stack
// in and tears it down again, which cost more CPU than a session's whole set-up
// otherwise needs; a worker that finished a job waits for the next one instead.
//
// A pool keeps at most `maxIdle` workers waiting; a worker that finishes a job while
// that many already wait ends. Jobs never queue behind each other: a job that finds no
// idle worker gets a new one, so a long job (a session) never delays a short one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velora::ternwick::exit {

// One job handed to a pool: whether and where it runs, and its end.
class PooledJob {
 public:
  // Waits until the job has returned.
  void Wait();
  bool Finished();
  // Whether the calling thread is the one running the job.
  bool RunningHere();

 private:
  friend class WorkerPool;
  std::function<void()> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread::id runner_;
};

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxIdle);
  // Waits for the running jobs and ends the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool (never destroyed: its workers may outlive every owner).
  static WorkerPool& Shared();

  // Runs `job` on an idle worker, or on a new one when none waits.
  std::shared_ptr<PooledJob> Run(std::function<void()> job);
  size_t Workers();  // alive, idle or busy
  size_t Idle();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work, ended;
    std::deque<std::shared_ptr<PooledJob>> jobs;
    size_t workers = 0, idle = 0, maxIdle = 0;
    bool stopping = false;
  };
  static void Work(const std::shared_ptr<State>& state);

  const std::shared_ptr<State> state_;
};

// A job on a pool's worker with the join semantics of a thread of its own: the owner
// joins it (the destructor does when the owner did not).
class PooledThread {
 public:
  PooledThread() = default;
  explicit PooledThread(std::function<void()> fn, WorkerPool& pool = WorkerPool::Shared())
      : job_(pool.Run(std::move(fn))) {}
  PooledThread(PooledThread&& other) noexcept = default;
  PooledThread& operator=(PooledThread&& other) noexcept {
    join();
    job_ = std::move(other.job_);
    return *this;
  }
  ~PooledThread() { join(); }

  bool joinable() const { return job_ != nullptr; }
  // Waits for the job; the handle stays (and answers runningHere) for other threads.
  void join() const {
    if (job_) job_->Wait();
  }
  // Whether the job has returned (joining it then does not wait).
  bool finished() const { return !job_ || job_->Finished(); }
  bool runningHere() const { return job_ && job_->RunningHere(); }

 private:
  std::shared_ptr<PooledJob> job_;
};

}  // namespace velora::ternwick::exit
