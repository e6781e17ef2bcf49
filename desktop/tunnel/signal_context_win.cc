#include <windows.h>

#include <map>
#include <mutex>
#include <vector>

#include "desktop/tunnel/signal_context.h"

namespace velora {
namespace {

struct Registry {
  std::mutex mu;
  std::map<uint64_t, std::weak_ptr<Context>> contexts;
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
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& entry : r.contexts) {
      if (Ctx ctx = entry.second.lock()) targets.push_back(ctx);
    }
  }
  for (const Ctx& ctx : targets) ctx->Cancel();
  return targets.empty() ? FALSE : TRUE;
}

class WindowsSignalListener : public SignalListener {
 public:
  explicit WindowsSignalListener(uint64_t id) : id_(id) {}
  ~WindowsSignalListener() override {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.contexts.erase(id_);
    if (r.contexts.empty() && r.installed) {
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

}  // namespace velora
