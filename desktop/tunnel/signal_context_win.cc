#include <windows.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "desktop/tunnel/signal_context.h"

namespace velora {
namespace {

struct Registry {
  std::mutex mu;
  std::map<uint64_t, std::weak_ptr<Context>> contexts;
  std::map<uint64_t, std::shared_ptr<std::function<void(InterruptSignal)>>> callbacks;
  uint64_t next = 1;
  bool installed = false;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Console control events arrive on a thread of their own; cancelling is safe there.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  std::vector<Ctx> targets;
  std::vector<std::shared_ptr<std::function<void(InterruptSignal)>>> callbacks;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& entry : r.contexts) {
      if (Ctx ctx = entry.second.lock()) targets.push_back(ctx);
    }
    for (auto& entry : r.callbacks) callbacks.push_back(entry.second);
  }
  for (const Ctx& ctx : targets) ctx->Cancel();
  const InterruptSignal kind =
      event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? InterruptSignal::kInterrupt : InterruptSignal::kTerminate;
  for (const auto& callback : callbacks) (*callback)(kind);
  return targets.empty() && callbacks.empty() ? FALSE : TRUE;
}

class WindowsSignalListener : public SignalListener {
 public:
  explicit WindowsSignalListener(uint64_t id) : id_(id) {}
  ~WindowsSignalListener() override {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.contexts.erase(id_);
    r.callbacks.erase(id_);
    if (r.contexts.empty() && r.callbacks.empty() && r.installed) {
      SetConsoleCtrlHandler(OnConsoleControl, FALSE);
      r.installed = false;
    }
  }

 private:
  uint64_t id_;
};

}  // namespace

Ctx WithInterruptSignals(const Ctx& parent, std::unique_ptr<SignalListener>* listener) {
  Ctx ctx = Context::WithCancel(parent);
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.installed) r.installed = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
  const uint64_t id = r.next++;
  r.contexts[id] = ctx;
  *listener = std::make_unique<WindowsSignalListener>(id);
  return ctx;
}

std::unique_ptr<SignalListener> ListenForInterruptSignals(std::function<void(InterruptSignal)> on_signal) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.installed) r.installed = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != FALSE;
  const uint64_t id = r.next++;
  r.callbacks[id] = std::make_shared<std::function<void(InterruptSignal)>>(std::move(on_signal));
  return std::make_unique<WindowsSignalListener>(id);
}

}  // namespace velora
