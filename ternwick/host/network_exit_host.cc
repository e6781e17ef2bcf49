/*
 * Builds the host around its runtime, tracks its background threads and takes it down in order.
 * The factory constructs the host and then wires store, network, lock and engine into the runtime,
 * which calls back through a small adapter for identities and renewals. User commands are
 * serialized by commands_, while smaller locks guard the pending cancel, the active key and the
 * thread list. Closing first refuses new background tasks and cancels what is pending, then closes
 * the runtime, and waits for the tasks last, since they use the host and some need commands_.
 */
#include "ternwick/host/network_exit_host.h"

#include <fstream>
#include <sstream>

#include "ternwick/exit/coordinator.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/host/runtime_providers.h"

namespace velora::ternwick::host {
namespace {

// The runtime's and the control engine's view of the host. It holds the host by plain
// pointer: the host closes the runtime (and with it every run that calls back) before
// it goes away, and the runtime holding the host would keep both alive for ever.
class hostProviders : public exit::IdentityProvider, public exit::DeviceRefresher {
 public:
  // The host must outlive this object's last call, as the pointer isn't checked.
  explicit hostProviders(networkExitHost* host) : host_(host) {}
  Result<exit::DeviceIdentity> Resolve(const Ctx& ctx, const std::string& key) override {
    return host_->Resolve(ctx, key);
  }
  Result<exit::DeviceGrant> Refresh(const Ctx& ctx, const exit::DeviceIdentity& identity, const std::string& token,
                                    const std::shared_ptr<exit::NetworkPath>& path) override {
    return host_->Refresh(ctx, identity, token, path);
  }

 private:
  networkExitHost* const host_;
};

// Returns the file's bytes unchanged; an empty path or a file that can't be opened gives empty
// text.
std::string readPEM(const std::string& path) {
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Leaves runtime_ empty: build has to follow before other methods are used, which the factory
// takes care of.
networkExitHost::networkExitHost(Private, std::shared_ptr<state::networkExitStore> store,
                                 std::shared_ptr<exit::NetworkProvider> network, HardwareFunc hardware,
                                 std::shared_ptr<exit::SessionHandler> sessions, std::string roots, HostSeams seams)
    : ctx_(Context::WithCancel(Context::Background())),
      store_(std::move(store)),
      network_(std::move(network)),
      hardware_(std::move(hardware)),
      roots_(std::move(roots)),
      sessions_(std::move(sessions)),
      seams_(std::move(seams)) {}

void networkExitHost::build(std::shared_ptr<exit::LockProvider> lock) {
  // One object serves both roles, so a run's identity and its renewals come from the same host and
  // store.
  auto providers = std::make_shared<hostProviders>(this);
  std::shared_ptr<exit::Engine> engine = seams_.engine;
  // An engine from the seams is used as it is; the control options, root certificates and timing
  // then play no part.
  if (!engine) {
    exit::ControlOptions options;
    options.Sessions = sessions_;
    options.Refresher = providers;
    options.Network = network_;
    options.RootCAs = readPEM(roots_);
    options.Timing = seams_.controlTiming;
    engine = exit::NewControlEngine(std::move(options));
  }
  exit::Dependencies deps;
  deps.Identity = providers;
  deps.Secrets = storeSecrets(store_);
  deps.Network = network_;
  deps.Lock = std::move(lock);
  deps.Engine = std::move(engine);
  auto runtime = exit::NewRuntime(std::move(deps));  // every mandatory piece is present
  runtime_ = std::move(*runtime);
  // Comes last because supervise subscribes to runtime_ at once.
  launchBackground([this] { supervise(); });
}

std::shared_ptr<networkExitHost> newNetworkExitHost(std::shared_ptr<state::networkExitStore> store,
                                                    std::shared_ptr<exit::NetworkProvider> network,
                                                    HardwareFunc hardware,
                                                    std::shared_ptr<exit::SessionHandler> sessions,
                                                    std::shared_ptr<exit::LockProvider> lock, std::string roots,
                                                    HostSeams seams) {
  auto host = std::make_shared<networkExitHost>(networkExitHost::Private{}, std::move(store), std::move(network),
                                                std::move(hardware), std::move(sessions), std::move(roots),
                                                std::move(seams));
  host->build(std::move(lock));
  return host;
}

networkExitHost::~networkExitHost() {
  // Also works without an earlier shutdown; after one, these steps find the closing already begun.
  beginClosing();
  if (runtime_) (void)runtime_->Close(Context::Background());
  for (backgroundThread& t : backgroundThreads_) {
    // Joined without backgroundMu_, because an ending task needs that lock to count itself out.
    // The list can't grow meanwhile, as closing_ refuses new tasks. The tasks use this object, so
    // its members must not go before they end.
    if (t.thread.joinable()) t.thread.join();
  }
}

// ---- pending operation ----

std::pair<Ctx, std::function<void()>> networkExitHost::operation(const Ctx& ctx) {
  // The derived token ends with the caller's, with the host's or through cancelPending, whichever
  // comes first.
  Ctx derived = Context::WithCancel(ctx);
  const uint64_t hook = ctx_->OnDone([derived] { derived->Cancel(); });
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    // Numbers the operations so that done clears only its own entry: if this one gets 1 and
    // cancelPending moves the count to 2, done sees 1 against 2 and leaves pendingCancel_ alone.
    epoch = ++pendingEpoch_;
    pendingCancel_ = [derived] { derived->Cancel(); };
  }
  auto done = [this, derived, hook, epoch] {
    // The hook holds the derived token, so an operation whose done isn't run would keep it
    // registered until the host closes.
    ctx_->RemoveOnDone(hook);
    derived->Cancel();
    std::lock_guard<std::mutex> lock(pendingMu_);
    if (pendingEpoch_ == epoch) pendingCancel_ = nullptr;
  };
  return {derived, done};
}

void networkExitHost::cancelPending() {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    cancel = std::move(pendingCancel_);
    // A moved-from std::function has an unspecified content, so it is emptied explicitly.
    pendingCancel_ = nullptr;
    ++pendingEpoch_;
  }
  // Called outside the leaf lock: a cancel runs the token's callbacks (closing sockets).
  if (cancel) cancel();
}

// ---- views ----

Result<NetworkExitIdentityInfo> networkExitHost::identity(const Ctx& ctx) { return store_->info(ctx); }

// Codes after which a restart is pointless without the user. The supervision clears the wish on
// them, and shutdown doesn't keep a request that ended in one. An empty code matches none.
bool networkExitHost::terminalCode(const std::string& code) {
  static constexpr std::string_view kTerminal[] = {
      exit::kBindingFailed,         exit::kAlreadyRunning,        exit::kInvalidOptions,
      exit::kIdentityExpired,       exit::kInternalFailure,       exit::kRuntimeReplaced,
      exit::kIdentityConflict,      exit::kIdentityRequired,      exit::kProtocolRejected,
      exit::kProtocolUnavailable,   exit::kAuthenticationFailed,  exit::kAuthorizationRevoked,
      exit::kAdministratorDisabled, exit::kCredentialUnavailable, exit::kBackendCapabilityRequired,
  };
  for (std::string_view t : kTerminal) {
    if (t == code) return true;
  }
  return false;
}

std::string networkExitHost::activeKey() {
  // A lock of its own, so the key can be read whether or not the caller holds commands_.
  std::lock_guard<std::mutex> lock(activeMu_);
  return activeKey_;
}

void networkExitHost::setActiveKey(std::string key) {
  std::lock_guard<std::mutex> lock(activeMu_);
  activeKey_ = std::move(key);
}

// ---- close ----

void networkExitHost::beginClosing() {
  {
    std::lock_guard<std::mutex> lock(backgroundMu_);
    // Set under the lock that launchBackground checks it with: a task is either listed before this
    // point or refused, so none appears after the wait for them has begun.
    closing_ = true;
  }
  cancelPending();
  ctx_->Cancel();  // ends a running exit, the supervision and every operation tied to the host
}

Error networkExitHost::shutdown(const Ctx& ctx, bool recordResume) {
  // Before commands_, because a sign-in holding that lock has to be cancelled for the shutdown to
  // get in.
  beginClosing();
  Error result;
  bool closeFailed;
  {
    std::lock_guard<std::mutex> commands(commands_);
    if (recordResume) {
      // Uses the caller's context, since the host's own is already cancelled.
      auto stored = store_->metadata(ctx);
      if (!stored.ok()) {
        result = stored.error();
      } else if (stored->Identity) {
        // The request survives only if resuming is on, the exit was still wanted and no terminal
        // code stands. With both flags true but an expired identity, it is cleared, so the next
        // launch doesn't repeat the failure.
        bool clear = !stored->ResumeOnLaunch || !wanted_;
        if (!clear) clear = terminalCode(runtime_->Snapshot().Code);
        if (clear) result = store_->setIntent(ctx, stored->Identity->key(), false, stored->ResumeOnLaunch);
      }
    }
    // Closed even when the store failed. The snapshot above is taken first, while it still shows
    // how the run ended.
    closeFailed = static_cast<bool>(runtime_->Close(ctx));
  }
  // Waits after commands_ is released, as tasks such as recoverWanted need it to finish. A task
  // left running or a failed close outranks a store error.
  if (!waitBackground(ctx) || closeFailed) return exitcodes::kClosed;
  return result;
}

// ---- background tasks ----

bool networkExitHost::launchBackground(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(backgroundMu_);
    if (closing_) return false;
    for (auto it = backgroundThreads_.begin(); it != backgroundThreads_.end();) {
      // Threads that have finished are collected on each launch, so the list doesn't grow with the
      // number of tasks over the host's life.
      if (*it->finished) {
        finished.push_back(std::move(it->thread));
        it = backgroundThreads_.erase(it);
      } else {
        ++it;
      }
    }
    // Counted before the thread exists, so waitBackground can't see 0 while a task is about to
    // start.
    ++background_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, done, task = std::move(task)] {
      task();
      {
        // The new thread can't count itself out before it is in the list, because the launcher
        // still holds this lock.
        std::lock_guard<std::mutex> lock(backgroundMu_);
        --background_;
        backgroundDone_.notify_all();
      }
      *done = true;  // after the last use of the lock: joining it cannot wait for us
    });
    backgroundThreads_.push_back(backgroundThread{std::move(thread), std::move(done)});
  }
  // Joined outside the lock to keep it short; these threads have already set their flag, so the
  // joins end quickly.
  for (std::thread& t : finished) t.join();
  return true;
}

bool networkExitHost::waitBackground(const Ctx& ctx) {
  // Takes the lock before notifying, so an ending context can't slip between the check and the
  // sleep.
  ScopedOnDone wake(ctx, [this] {
    std::lock_guard<std::mutex> lock(backgroundMu_);
    backgroundDone_.notify_all();
  });
  std::unique_lock<std::mutex> lock(backgroundMu_);
  backgroundDone_.wait(lock, [&] { return background_ == 0 || ctx->Done(); });
  // False means the context ended with tasks still running; the destructor joins those. A
  // background task must not call this, as it would wait for itself.
  return background_ == 0;
}

}  // namespace velora::ternwick::host
