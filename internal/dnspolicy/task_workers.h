// TaskWorkers: reusable threads for the engine's short tasks (one per upstream server in
// a group race, background refreshes), so that a query does not pay for starting threads.
// A task goes to an idle worker, or to a new one when none is idle; a worker that stays
// idle for 30 s ends. Tasks must own what they touch: the set never waits for them.
//
// Thread-safe; Run may be called from any thread. The process-wide set lives until exit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace velora::dnspolicy {

class TaskWorkers {
 public:
  static TaskWorkers& Shared();
  void Run(std::function<void()> task);

 private:
  TaskWorkers() = default;
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
};

}  // namespace velora::dnspolicy
