/*
 * Turns process signals into cancellation of a shared token and, if repeated deliberately, into a
 * forced exit. The listener's callback only queues a signal and wakes the watcher thread, which
 * alone decides what it means. Stop ends that loop, cancels the token, joins the thread and only
 * then drops the listener.
 */
#include "desktop/cli/cli_shutdown.h"

#include <optional>

#include "desktop/cli/cli_client.h"
#include "desktop/foundation/translator.h"

namespace velora::cli {

namespace {

const char* SignalName(InterruptSignal signal) {
  switch (signal) {
    case InterruptSignal::kInterrupt: return "interrupt";
    case InterruptSignal::kTerminate: return "terminated";
    case InterruptSignal::kHangUp: return "hangup";
  }
  return "signal";
}

}  // namespace

ShutdownWatcher::ShutdownWatcher(std::function<void(int)> immediate_exit,
                                 std::chrono::steady_clock::duration repeat_grace)
    : immediate_exit_(std::move(immediate_exit)),
      repeat_grace_(repeat_grace),
      ctx_(Context::WithCancel(Context::Background())) {
  listener_ = ListenForInterruptSignals([this](InterruptSignal signal) {
    std::lock_guard lock(mu_);
    if (queue_.size() < 2) queue_.push_back(signal);
    cv_.notify_all();
  });
  // Started last; a signal that came in earlier is still queued and satisfies the first wait.
  thread_ = std::thread([this] { Watch(); });
}

ShutdownWatcher::~ShutdownWatcher() { Stop(); }

void ShutdownWatcher::Watch() {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (;;) {
    InterruptSignal signal;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      signal = queue_.front();
      queue_.pop_front();
    }
    const auto now = std::chrono::steady_clock::now();
    const char* name = SignalName(signal);
    // `first` is never moved, so the grace runs from the first signal: with 1000 ms, an interrupt
    // 20 ms later is ignored and one 3 s later exits.
    if (!first) {
      first = now;
      ctx_->Cancel();
      logInfo("%s", TranslateGlobal("main.interrupt_cleanup", name));
      continue;
    }
    // The same event signalled twice is one request: the restore goes on.
    if (signal == InterruptSignal::kHangUp || now - *first < repeat_grace_) continue;
    logInfo("Received %v again; exiting now. Unfinished network recovery will be retried on the next launch.", name);
    immediate_exit_(130);
  }
}

void ShutdownWatcher::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ctx_->Cancel();
  });
  // A thread cannot join itself, so a call from the watcher thread returns here.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  std::lock_guard lock(join_mu_);  // several callers wait for the one join
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

}  // namespace velora::cli
