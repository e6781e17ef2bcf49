#include "desktop/cli/cli_shutdown.h"

#include "desktop/cli/cli_client.h"
#include "desktop/foundation/translator.h"

namespace velora::cli {

ShutdownWatcher::ShutdownWatcher(std::function<void(int)> immediate_exit)
    : immediate_exit_(std::move(immediate_exit)), ctx_(Context::WithCancel(Context::Background())) {
  listener_ = ListenForInterruptSignals([this](InterruptSignal signal) {
    std::lock_guard lock(mu_);
    if (queue_.size() < 2) queue_.push_back(signal);
    cv_.notify_all();
  });
  thread_ = std::thread([this] { Watch(); });
}

ShutdownWatcher::~ShutdownWatcher() { Stop(); }

void ShutdownWatcher::Watch() {
  int received = 0;
  for (;;) {
    InterruptSignal signal;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      signal = queue_.front();
      queue_.pop_front();
    }
    const char* name = signal == InterruptSignal::kTerminate ? "terminated" : "interrupt";
    if (++received == 1) {
      ctx_->Cancel();
      logInfo("%s", TranslateGlobal("main.interrupt_cleanup", name));
      continue;
    }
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
  if (thread_.get_id() == std::this_thread::get_id()) return;
  std::lock_guard lock(join_mu_);  // several callers wait for the one join
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

}  // namespace velora::cli
