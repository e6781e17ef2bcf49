// TaskWorkers: reusable threads for the engine's short tasks (one per upstream server in
// a group race, background refreshes), so that a query does not pay for starting threads.
// A task goes to an idle worker, or to a new one when none is idle; a worker that stays
// idle for 30 s ends.
//
// Each engine owns its set. A worker is started by the thread that hands it its first
// task, so it sends from that thread's network namespace, and none outlives its owner:
// the destructor waits until every worker has ended. The owner must let its running
// tasks finish before the set goes (a task still queued then would never run).
//
// Thread-safe; Run may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace velora::dnspolicy {

class TaskWorkers {
 public:
  TaskWorkers() = default;
  ~TaskWorkers();
  TaskWorkers(const TaskWorkers&) = delete;
  TaskWorkers& operator=(const TaskWorkers&) = delete;

  void Run(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;       // a task is queued, or the set is ending
  std::condition_variable ended_;    // a worker has ended
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace velora::dnspolicy
