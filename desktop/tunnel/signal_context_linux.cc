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
  uint64_t next = 1;
  int pipe_fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  bool installed = false;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(GetRegistry().pipe_fds[1], &byte, 1);
}

void Watch() {
  Registry& r = GetRegistry();
  char byte = 0;
  while (::read(r.pipe_fds[0], &byte, 1) >= 0 || errno == EINTR) {
    std::vector<Ctx> targets;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      for (auto& [id, weak] : r.contexts) {
        if (Ctx ctx = weak.lock()) targets.push_back(ctx);
      }
    }
    for (const Ctx& ctx : targets) ctx->Cancel();
  }
}

class LinuxSignalListener : public SignalListener {
 public:
  explicit LinuxSignalListener(uint64_t id) : id_(id) {}
  ~LinuxSignalListener() override {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.contexts.erase(id_);
    if (r.contexts.empty() && r.installed) {
      ::sigaction(SIGINT, &r.old_int, nullptr);
      ::sigaction(SIGTERM, &r.old_term, nullptr);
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
  if (r.pipe_fds[0] < 0 && ::pipe2(r.pipe_fds, O_CLOEXEC) == 0) std::thread(Watch).detach();
  if (!r.installed) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &r.old_int);
    ::sigaction(SIGTERM, &action, &r.old_term);
    r.installed = true;
  }
  const uint64_t id = r.next++;
  r.contexts[id] = ctx;
  *listener = std::make_unique<LinuxSignalListener>(id);
  return ctx;
}

}  // namespace velora
