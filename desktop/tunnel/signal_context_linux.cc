#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/tunnel/signal_context.h"

namespace velora {
namespace {

// Signal handlers may only write to a pipe; a watcher thread cancels the contexts.
struct Registry {
  std::mutex mu;
  std::map<uint64_t, std::weak_ptr<Context>> contexts;
  std::map<uint64_t, std::shared_ptr<std::function<void(InterruptSignal)>>> callbacks;
  uint64_t next = 1;
  int pipe_fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  struct sigaction old_hup {};
  bool installed = false;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// A hang-up (the terminal closed, the SSH session lost) ends the process like terminate,
// so that the network is restored before it exits.
void OnSignal(int signal) {
  const char byte = signal == SIGINT ? 1 : signal == SIGHUP ? 3 : 2;
  [[maybe_unused]] ssize_t n = ::write(GetRegistry().pipe_fds[1], &byte, 1);
}

void Watch() {
  Registry& r = GetRegistry();
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(r.pipe_fds[0], &byte, 1);
    // A signal that lands on this thread interrupts the read; its byte is read next.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<Ctx> targets;
    std::vector<std::shared_ptr<std::function<void(InterruptSignal)>>> callbacks;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      for (auto& [id, weak] : r.contexts) {
        if (Ctx ctx = weak.lock()) targets.push_back(ctx);
      }
      for (auto& [id, callback] : r.callbacks) callbacks.push_back(callback);
    }
    for (const Ctx& ctx : targets) ctx->Cancel();
    const InterruptSignal kind = byte == 3   ? InterruptSignal::kHangUp
                                 : byte == 2 ? InterruptSignal::kTerminate
                                             : InterruptSignal::kInterrupt;
    for (const auto& callback : callbacks) (*callback)(kind);
  }
}

class LinuxSignalListener : public SignalListener {
 public:
  explicit LinuxSignalListener(uint64_t id) : id_(id) {}
  ~LinuxSignalListener() override {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.contexts.erase(id_);
    r.callbacks.erase(id_);
    if (r.contexts.empty() && r.callbacks.empty() && r.installed) {
      ::sigaction(SIGINT, &r.old_int, nullptr);
      ::sigaction(SIGTERM, &r.old_term, nullptr);
      ::sigaction(SIGHUP, &r.old_hup, nullptr);
      r.installed = false;
    }
  }

 private:
  uint64_t id_;
};

// Starts the watcher and installs the handlers when needed; `r.mu` is held.
void EnsureRoutingLocked(Registry& r) {
  if (r.pipe_fds[0] < 0 && ::pipe2(r.pipe_fds, O_CLOEXEC) == 0) std::thread(Watch).detach();
  if (!r.installed) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &r.old_int);
    ::sigaction(SIGTERM, &action, &r.old_term);
    // A process started to outlive its terminal (nohup) keeps ignoring hang-ups.
    ::sigaction(SIGHUP, nullptr, &r.old_hup);
    if (r.old_hup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &action, nullptr);
    r.installed = true;
  }
}

}  // namespace

Ctx WithInterruptSignals(const Ctx& parent, std::unique_ptr<SignalListener>* listener) {
  Ctx ctx = Context::WithCancel(parent);
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  EnsureRoutingLocked(r);
  const uint64_t id = r.next++;
  r.contexts[id] = ctx;
  *listener = std::make_unique<LinuxSignalListener>(id);
  return ctx;
}

std::unique_ptr<SignalListener> ListenForInterruptSignals(std::function<void(InterruptSignal)> on_signal) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  EnsureRoutingLocked(r);
  const uint64_t id = r.next++;
  r.callbacks[id] = std::make_shared<std::function<void(InterruptSignal)>>(std::move(on_signal));
  return std::make_unique<LinuxSignalListener>(id);
}

}  // namespace velora
