// The console's shutdown watcher: the first signal ends the run's token (commands then
// stop and restore the network). A deliberate second interrupt or terminate ends the
// process at once with status 130; a hang-up never does (closing a terminal sends more
// than one), nor does any signal within `kRepeatGrace` of the first (the shell and the
// kernel each signal the same event).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/tunnel/signal_context.h"
#include "internal/runtime/context.h"

namespace velora::cli {

inline constexpr std::chrono::milliseconds kRepeatGrace{1000};

class ShutdownWatcher {
 public:
  // Starts routing the signals into a two-slot queue and the watcher thread.
  explicit ShutdownWatcher(std::function<void(int)> immediate_exit,
                           std::chrono::steady_clock::duration repeat_grace = kRepeatGrace);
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
  const std::chrono::steady_clock::duration repeat_grace_;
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
