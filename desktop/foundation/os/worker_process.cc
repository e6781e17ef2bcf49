/*
 * Runs the two threads that serve a started child and publishes its exit to waiting callers
 * through exited_ and exit_, both guarded by mu_.
 */
#include "desktop/foundation/os/worker_process.h"

namespace velora {

void WorkerProcess::Watch(std::function<void()> drain_stderr, std::function<void()> await_exit,
                          std::function<Error()> reap) {
  stderr_reader_ = std::thread(std::move(drain_stderr));
  waiter_ = std::thread([this, await_exit = std::move(await_exit), reap = std::move(reap)] {
    // Waits without the lock, so Kill can take it while the child runs.
    await_exit();
    std::lock_guard lock(mu_);
    exit_ = reap();
    exited_ = true;
    cv_.notify_all();
  });
}

void WorkerProcess::Finish() {
  Kill();
  (void)Wait();
  if (waiter_.joinable()) waiter_.join();
}

void WorkerProcess::Kill() {
  std::lock_guard lock(mu_);
  if (!exited_) KillRunning();
}

bool WorkerProcess::WaitFor(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return exited_; });
}

Error WorkerProcess::Wait() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return exited_; });
  }
  // A thread can be joined only once; concurrent callers block here until that join is done.
  std::call_once(stderr_joined_, [this] {
    if (stderr_reader_.joinable()) stderr_reader_.join();
  });
  std::lock_guard lock(mu_);
  return exit_;
}

}  // namespace velora
