/*
 * Registers with the power API and passes suspend and resume notifications to their handlers until
 * it is stopped. dispatchMu_ lets one callback through at a time; mu_ guards the closed flag, the
 * handlers and the in-flight count, and is free while a handler runs. Stopping closes, unregisters
 * and then waits for the count to reach zero, so a handler must not call stop(): it would wait for
 * its own end.
 */
#include "desktop/shell/system_power.h"

#include "internal/runtime/format.h"

namespace velora {

Result<std::unique_ptr<GUISystemPowerSubscription>> GUISystemPowerSubscription::New(GUISystemPowerAPI api,
                                                                                   std::function<void()> onSuspend,
                                                                                   std::function<void()> onResume) {
  std::unique_ptr<GUISystemPowerSubscription> sub(
      new GUISystemPowerSubscription(std::move(api), std::move(onSuspend), std::move(onResume)));
  // The context is the object's own address, which stays the same when the unique_ptr is moved to
  // the caller.
  auto [handle, code] = sub->api_.registerFn(sub.get());
  if (code == 0 && handle != 0) {
    sub->handle_ = handle;
    return sub;
  }
  // A callback may already have arrived during registration, so handlers are closed and awaited
  // first. Using up stopOnce_ then keeps the destructor's stop() from calling unregisterFn.
  sub->closeHandlers();
  sub->waitIdle();
  std::call_once(sub->stopOnce_, [] {});  // nothing to unregister
  if (code != 0) {
    return Errorf("PowerRegisterSuspendResumeNotification: %w", Errorf("system error %d", static_cast<int64_t>(code)));
  }
  return Error::New("PowerRegisterSuspendResumeNotification returned an empty registration handle");
}

uint32_t GUISystemPowerSubscription::notify(uint32_t type) {
  std::lock_guard<std::mutex> dispatch(dispatchMu_);
  // The handler is copied and counted under one lock. closeHandlers therefore either comes first
  // and leaves nothing to run, or finds the call counted for waitIdle; the copy stays valid when
  // the member is cleared.
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      if (type == kPowerSuspend) handler = onSuspend_;
      if (type == kPowerResumeSuspend || type == kPowerResumeAutomatic) handler = onResume_;
    }
    if (handler) ++inFlight_;
  }
  if (!handler) return 0;
  handler();
  std::lock_guard<std::mutex> lock(mu_);
  if (--inFlight_ == 0) idle_.notify_all();
  return 0;
}

void GUISystemPowerSubscription::closeHandlers() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  onSuspend_ = nullptr;
  onResume_ = nullptr;
}

void GUISystemPowerSubscription::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return inFlight_ == 0; });
}

uint32_t GUISystemPowerSubscription::stop() {
  // A second caller blocks here until the first has finished, so both read the final stopCode_.
  // Closing first means notifications that arrive during the unregistration find no handler.
  std::call_once(stopOnce_, [this] {
    closeHandlers();
    stopCode_ = api_.unregisterFn(handle_);
    waitIdle();
  });
  return stopCode_;
}

Result<std::function<void()>> startGUISystemPowerNotifications(
    std::function<void()> onSuspend, std::function<void()> onResume,
    std::function<void(const std::string& level, const std::string& line)> log) {
  Result<GUISystemPowerAPI> api = loadGUISystemPowerAPI();
  if (!api.ok()) return api.error();
  auto sub = GUISystemPowerSubscription::New(std::move(api).value(), std::move(onSuspend), std::move(onResume));
  if (!sub.ok()) return sub.error();
  // std::function needs a copyable capture, hence the shared_ptr. Dropping the last copy of the
  // returned function also ends the subscription through the destructor, but without the log line.
  std::shared_ptr<GUISystemPowerSubscription> held = std::move(sub).value();
  return std::function<void()>([held, log] {
    if (const uint32_t code = held->stop(); code != 0 && log) {
      log("WARN", Sprintf("gui_system_power unregister_code=%d", static_cast<int64_t>(code)));
    }
  });
}

}  // namespace velora
