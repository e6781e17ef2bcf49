// The console's shutdown watcher: the first interrupt or terminate signal ends the
// run's token (commands then stop and restore the network), a second one ends the
// process at once with status 130.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/tunnel/signal_context.h"
#include "internal/runtime/context.h"

namespace velora::cli {

class ShutdownWatcher {
 public:
  // Starts routing the signals into a two-slot queue and the watcher thread.
  explicit ShutdownWatcher(std::function<void(int)> immediate_exit);
  ~ShutdownWatcher();
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

  const Ctx& ctx() const { return ctx_; }
  // Once: ends the token and the watcher and stops routing signals; every call waits
  // until the watcher thread has ended. Any thread.
  void Stop();

 private:
  void Watch();

  const std::function<void(int)> immediate_exit_;
  const Ctx ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InterruptSignal> queue_;  // at most two; further signals are dropped
  bool stop_ = false;
  std::once_flag stop_once_;
  std::mutex join_mu_;
  std::unique_ptr<SignalListener> listener_;
  std::thread thread_;
};

}  // namespace velora::cli
