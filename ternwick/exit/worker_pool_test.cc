/*
 * Exercises the worker pool and its joining handle with real threads: reuse of a waiting worker, a
 * fresh worker for a job that finds none idle, the idle limit, and the waits in both destructors.
 * Long jobs are held on a shared future, so each test decides when they end. Joining a job proves
 * only that it returned; its worker goes idle or ends a little later, so the worker counts are
 * polled after a join.
 */
#include "ternwick/exit/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <vector>

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds: workers retire on their own threads.
template <class Pred>
bool Eventually(Pred pred) {
  // The predicate is tested before the clock, so a condition that already holds costs no sleep;
  // one that never does gives false after about 10 s.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ExitWorkerPool, CallsOneAfterTheOtherShareOneWorker) {
  WorkerPool pool(4);
  // Needs no lock: each join passes through the job's mutex, so one insert is complete before the
  // next job starts.
  std::set<std::thread::id> ran;
  for (int i = 0; i < 20; ++i) {
    PooledThread t([&ran] { ran.insert(std::this_thread::get_id()); }, pool);
    t.join();
    // The worker announces the end before it waits again: let it get there.
    ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(pool.Workers(), 1u);
}

TEST(ExitWorkerPool, AJobNeverWaitsBehindALongOne) {
  WorkerPool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  PooledThread longJob([released] { released.wait(); }, pool);
  std::atomic<bool> shortRan{false};
  PooledThread shortJob([&] { shortRan = true; }, pool);
  shortJob.join();  // would hang if it queued behind the long job
  EXPECT_TRUE(shortRan);
  EXPECT_FALSE(longJob.finished());
  // Must come before the join below, which would otherwise wait forever on a job that waits for
  // this promise.
  release.set_value();
  longJob.join();
  EXPECT_TRUE(longJob.finished());
}

TEST(ExitWorkerPool, KeepsAtMostItsIdleLimitWaiting) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<PooledThread> jobs;
  for (int i = 0; i < 6; ++i) jobs.emplace_back([&started, released] {
    ++started;
    released.wait();
  }, pool);
  ASSERT_TRUE(Eventually([&] { return started == 6; }));
  EXPECT_EQ(pool.Workers(), 6u);
  release.set_value();
  for (PooledThread& j : jobs) j.join();
  // Of the six workers, the first two to find the queue empty see 0 and 1 idle and wait; the other
  // four see 2, the limit, and end, so Workers falls from 6 to 2.
  EXPECT_TRUE(Eventually([&] { return pool.Workers() == 2 && pool.Idle() == 2; }));
}

TEST(ExitWorkerPool, TheDestructorWaitsForRunningJobsAndEndsTheWorkers) {
  std::atomic<bool> done{false};
  std::shared_ptr<PooledJob> job;
  {
    WorkerPool pool(4);
    // The pool may be stopping before this job has begun. It still runs, because a worker looks at
    // the stop flag only once the queue is empty.
    job = pool.Run([&done] {
      std::this_thread::sleep_for(50ms);
      done = true;
    });
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(job->Finished());
}

TEST(ExitWorkerPool, APooledThreadKnowsItsOwnThreadAndJoinsInItsDestructor) {
  WorkerPool pool(4);
  std::atomic<bool> inside{false}, done{false};
  {
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    // Set before the promise is fulfilled and read only after the wait on it, so the job never
    // sees the null. The handle is declared last and joins first, while the locals its job refers
    // to still live.
    PooledThread* self = nullptr;
    PooledThread t([&, started] {
      started.wait();
      inside = self->runningHere();
      std::this_thread::sleep_for(20ms);
      done = true;
    }, pool);
    self = &t;
    EXPECT_FALSE(t.runningHere());
    go.set_value();
  }  // the destructor joins
  EXPECT_TRUE(done);
  EXPECT_TRUE(inside);

  PooledThread moved([] {}, pool);
  PooledThread target;
  EXPECT_FALSE(target.joinable());
  target = std::move(moved);
  EXPECT_TRUE(target.joinable());
  target.join();
  target.join();  // twice: no wait, no fault
  EXPECT_TRUE(target.finished());
}

}  // namespace
}  // namespace velora::ternwick::exit
