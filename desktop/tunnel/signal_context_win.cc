#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "desktop/tunnel/console_control_win.h"
#include "desktop/tunnel/signal_context.h"

namespace velora {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable emptied;  // the last listener is gone
  std::map<uint64_t, std::weak_ptr<Context>> contexts;
  std::map<uint64_t, std::shared_ptr<std::function<void(InterruptSignal)>>> callbacks;
  uint64_t next = 1;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Console control events arrive on a thread of their own; cancelling is safe there.
BOOL WINAPI OnConsoleControl(DWORD event) { return DispatchConsoleControl(event, kConsoleCloseTeardownLimit); }

// Installed once and kept: with nobody listening it declines the event, so the default
// handling applies. Never installed or removed under the registry lock: Windows may
// hold its handler lock while a handler waits for that lock.
void InstallConsoleHandler() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(OnConsoleControl, TRUE); });
}

class WindowsSignalListener : public SignalListener {
 public:
  explicit WindowsSignalListener(uint64_t id) : id_(id) {}
  ~WindowsSignalListener() override {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.contexts.erase(id_);
    r.callbacks.erase(id_);
    if (r.contexts.empty() && r.callbacks.empty()) r.emptied.notify_all();
  }

 private:
  uint64_t id_;
};

}  // namespace

bool DispatchConsoleControl(unsigned long event, std::chrono::milliseconds teardown_limit) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !ending) return false;
  std::vector<Ctx> targets;
  std::vector<std::shared_ptr<std::function<void(InterruptSignal)>>> callbacks;
  Registry& r = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& entry : r.contexts) {
      if (Ctx ctx = entry.second.lock()) targets.push_back(ctx);
    }
    for (auto& entry : r.callbacks) callbacks.push_back(entry.second);
  }
  if (targets.empty() && callbacks.empty()) return false;
  for (const Ctx& ctx : targets) ctx->Cancel();
  const InterruptSignal kind = interrupt ? InterruptSignal::kInterrupt : InterruptSignal::kHangUp;
  for (const auto& callback : callbacks) (*callback)(kind);
  if (ending) {
    // Windows ends the process as soon as this returns (and on its own after about five
    // seconds): wait for the teardown, which drops the listeners once the network is
    // restored.
    std::unique_lock<std::mutex> lock(r.mu);
    r.emptied.wait_for(lock, teardown_limit, [&] { return r.contexts.empty() && r.callbacks.empty(); });
  }
  return true;
}

Ctx WithInterruptSignals(const Ctx& parent, std::unique_ptr<SignalListener>* listener) {
  Ctx ctx = Context::WithCancel(parent);
  InstallConsoleHandler();
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  const uint64_t id = r.next++;
  r.contexts[id] = ctx;
  *listener = std::make_unique<WindowsSignalListener>(id);
  return ctx;
}

std::unique_ptr<SignalListener> ListenForInterruptSignals(std::function<void(InterruptSignal)> on_signal) {
  InstallConsoleHandler();
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  const uint64_t id = r.next++;
  r.callbacks[id] = std::make_shared<std::function<void(InterruptSignal)>>(std::move(on_signal));
  return std::make_unique<WindowsSignalListener>(id);
}

}  // namespace velora
