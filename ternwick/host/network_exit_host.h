// The network exit host: the program's owner of one exit runtime. Towards the runtime it
// is the identity provider (Resolve) and, towards the control engine, the device
// refresher (Refresh); towards the user it runs the commands sign in, refresh the
// device grant, start, stop, sign out and close, each serialised on one command lock;
// the desktop page and the console reach the exit only through it.
//
// The host owns the state store (identity, intent, credential bundle), the runtime it
// builds at construction and its background tasks. Thread-safe.
//
// Lock order: `commands_` before `pendingMu_` and before the store's lock; `pendingMu_`
// and `backgroundMu_` are leaves. Resolve and Refresh never take `commands_`: a command
// holds it while it waits for a run to stop, and that run may be inside either.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/accountapi/account_api.h"
#include "ternwick/exit/control_engine.h"
#include "ternwick/exit/mailbox.h"
#include "ternwick/exit/runtime.h"
#include "ternwick/physical/watch.h"
#include "ternwick/state/network_exit_store.h"

namespace velora::ternwick::host {

using state::NetworkExitIdentityInfo;
using accountapi::NetworkExitLoginRequest;

// The machine's hardware identity ("windows-hw-sha256-..."), or an error.
using HardwareFunc = std::function<Result<std::string>(const Ctx& ctx)>;

// What tests change about a host; production hosts use the defaults.
struct HostSeams {
  std::shared_ptr<exit::Engine> engine;           // none: the control engine
  std::function<accountapi::SysTime()> now;       // none: the system clock
  accountapi::ExchangeLimits accountLimits;       // the account API's exchange limits
  exit::ControlTiming controlTiming;              // the control engine's intervals
};

// Reason given to the runtime when the user (or a command acting for them) stops a run.
inline constexpr const char* kUserStopped = "user_stopped";

// A one-time signal: the end of the stop that a suspension started.
class Completion {
 public:
  void complete();
  // Waits for the signal; false when ctx ended first.
  bool wait(const Ctx& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A network provider that can also tell when the physical network changes under the
// exit; the host then watches it (startMonitoring).
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
  virtual Result<std::shared_ptr<physical::ChangeMailbox>> Watch(const Ctx& ctx) = 0;
};

// The program's build values that the diagnostics record names.
struct DiagnosticsBuild {
  std::string hostVersion, gitCommit, buildTime;
};

class networkExitHost {
 public:
  // Use newNetworkExitHost.
  struct Private {};
  networkExitHost(Private, std::shared_ptr<state::networkExitStore> store,
                  std::shared_ptr<exit::NetworkProvider> network, HardwareFunc hardware,
                  std::shared_ptr<exit::SessionHandler> sessions, std::string roots, HostSeams seams);
  // Closes what shutdown did not: cancels the host's token, closes the runtime and joins
  // the background tasks.
  ~networkExitHost();
  networkExitHost(const networkExitHost&) = delete;
  networkExitHost& operator=(const networkExitHost&) = delete;

  // ---- the runtime's providers ----
  Result<exit::DeviceIdentity> Resolve(const Ctx& ctx, const std::string& key);
  Result<exit::DeviceGrant> Refresh(const Ctx& ctx, const exit::DeviceIdentity& identity, const std::string& token,
                                    const std::shared_ptr<exit::NetworkPath>& path);

  // ---- commands ----
  // Signs in at the request's account service and registers this machine.
  Result<NetworkExitIdentityInfo> login(const Ctx& ctx, const NetworkExitLoginRequest& request);
  // Renews the device grant while no run is active.
  Result<NetworkExitIdentityInfo> refreshIdentity(const Ctx& ctx);
  // Starts sharing; the run outlives the call. The run ID, or a code.
  Result<std::string> startWithPreferences(const Ctx& ctx, const std::string& scope,
                                           std::optional<bool> resumeOnLaunch, std::optional<bool> enableIPv6);
  // Clears the wish to run, in memory and in the store. Callers hold `commands_`.
  Error clearWanted(const Ctx& ctx);
  Error stop(const Ctx& ctx);
  // Signs out; a damaged state file is moved aside first, and `movedAside` (when given)
  // receives where it went ("" when the file was sound).
  Error logout(const Ctx& ctx, std::string* movedAside = nullptr);
  // Closes the host for good. With `recordResume` the stored run request is kept only
  // for a wanted exit that resumes at launch and did not end with a terminal code.
  Error shutdown(const Ctx& ctx, bool recordResume);
  // The first step of closing, at once and without the command lock (the end of the
  // user's session): sets `closing_`, cancels the pending operation and the host's token.
  void beginClosing();

  // ---- pending operation ----
  // A token derived from `ctx` that the host's own end and cancelPending also end, and
  // the function that ends the operation.
  std::pair<Ctx, std::function<void()>> operation(const Ctx& ctx);
  // Ends the current pending operation (a sign-in or refresh), if any.
  void cancelPending();

  // ---- views ----
  // The stored identity as the page and the console show it (no command lock).
  Result<NetworkExitIdentityInfo> identity(const Ctx& ctx);
  exit::Snapshot snapshot();
  // Whether the user wants sharing to run (in memory).
  bool wanted() const { return wanted_; }
  // An environment change ("suspending", "resumed", "vpn_changed", "network_changed").
  void notify(const std::string& change);

  // The codes after which a run is neither restored nor kept requested.
  static bool terminalCode(const std::string& code);

  // ---- lifecycle ----
  // Resumes a requested exit at launch when its identity asks for it.
  Error restore(const Ctx& ctx);
  // Sets whether the desktop program resumes the stored identity's exit at launch.
  Error setResume(const Ctx& ctx, bool enabled);
  // Sets whether the stored identity's exit negotiates IPv6 (the store refuses while a
  // run is requested); no command lock.
  Error setIPv6(const Ctx& ctx, bool enabled);
  // The desktop program's start: monitoring, then the resume at launch in the
  // background (its outcome shows only in snapshots).
  void startLifecycle();
  // Passes the physical network's changes to notify, at most once per host.
  void startMonitoring();
  // The runtime's events (primed with the current snapshot) until ctx ends.
  std::shared_ptr<exit::Mailbox<exit::Event>> subscribe(const Ctx& ctx);
  // The last 64 snapshots the supervision received, oldest first.
  std::vector<exit::Snapshot> history();
  // The redacted diagnostics file's text: two-space indentation and one final newline.
  Result<std::string> diagnostics(const Ctx& ctx, const DiagnosticsBuild& build);

 private:
  friend std::shared_ptr<networkExitHost> newNetworkExitHost(std::shared_ptr<state::networkExitStore>,
                                                              std::shared_ptr<exit::NetworkProvider>, HardwareFunc,
                                                              std::shared_ptr<exit::SessionHandler>,
                                                              std::shared_ptr<exit::LockProvider>, std::string,
                                                              HostSeams);

  void build(std::shared_ptr<exit::LockProvider> lock);
  // The long-lived watch over the runtime; runs as a background task until the host's
  // token ends.
  void supervise();
  // The supervision's rule, after every tick and runtime event.
  void evaluate();
  void remember(const exit::Snapshot& snapshot);
  // Runs `task` in the one automatic slot; dropped while the slot is taken.
  void schedule(std::function<void()> task);
  // Restarts a wanted exit with its stored options.
  void recoverWanted();
  // Clears the wish to run after a failure that needs the user, unless the run moved on.
  void clearAfterTerminalFailure(const exit::Snapshot& trigger);
  // Runs `task` on a thread of its own, counted as a background task; false (and
  // nothing runs) once the host is closing. Tasks hold the host by plain pointer, never
  // by a shared reference: the destructor joins them.
  bool launchBackground(std::function<void()> task);
  // Waits until no background task runs or ctx ends; false when ctx ended first.
  bool waitBackground(const Ctx& ctx);

  accountapi::networkExitAPI accountAPI(const std::string& origin) const;
  accountapi::SysTime now() const;
  // Stops the runtime's run for the user; "closed" when ctx ended before it stopped.
  Error stopRuntime(const Ctx& ctx);
  std::string activeKey();
  void setActiveKey(std::string key);

 private:
  // The fields, in the order of construction.
  std::mutex commands_;             // serialises every command
  std::atomic<bool> closing_{false};  // set by shutdown, never cleared
  const Ctx ctx_;                   // the host's own token; every run starts under it
  const std::shared_ptr<state::networkExitStore> store_;
  const std::shared_ptr<exit::NetworkProvider> network_;
  const HardwareFunc hardware_;
  const std::string roots_;  // PEM file of extra trust anchors; "" for the system's
  const std::shared_ptr<exit::SessionHandler> sessions_;
  const HostSeams seams_;
  std::shared_ptr<exit::Runtime> runtime_;  // set once by build
  std::atomic<bool> wanted_{false};         // the user wants sharing to run
  std::atomic<bool> suspended_{false};      // the system is suspending or suspended

  std::mutex pendingMu_;
  std::function<void()> pendingCancel_;
  uint64_t pendingEpoch_ = 0;

  std::mutex activeMu_;
  std::string activeKey_;  // identity key of the last start

  std::atomic<bool> autoBusy_{false};  // one automatic task at a time
  std::once_flag monitoring_;

  std::mutex historyMu_;
  std::deque<exit::Snapshot> history_;

  std::mutex lifecycleMu_;
  std::shared_ptr<Completion> suspendDone_;  // the latest suspend stop, if any

  std::mutex backgroundMu_;  // orders `closing_` against launches
  std::condition_variable backgroundDone_;
  int background_ = 0;
  struct backgroundThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // set as the task's last step
  };
  // Finished tasks' threads are joined at the next launch, so a host that restarts its
  // exit for days keeps only the threads that still run.
  std::vector<backgroundThread> backgroundThreads_;
};

// Builds a host over its pieces: the control engine and the runtime over the store, the
// network provider, the lock provider and the host itself, and starts the supervision.
// `roots` is a PEM file of trust anchors for the account API and the control service
// ("" for the system's).
std::shared_ptr<networkExitHost> newNetworkExitHost(std::shared_ptr<state::networkExitStore> store,
                                                    std::shared_ptr<exit::NetworkProvider> network,
                                                    HardwareFunc hardware,
                                                    std::shared_ptr<exit::SessionHandler> sessions,
                                                    std::shared_ptr<exit::LockProvider> lock,
                                                    std::string roots = "", HostSeams seams = {});

// The production host of a program: the state file "network-exit-v1.json" in
// `dataFolder` ("" when the program has none), the program's credential store, the
// physical path provider, the machine's hardware identity and lock, the SSTP session
// handler with its defaults and the system's roots.
std::shared_ptr<networkExitHost> newDefaultNetworkExitHost(const std::string& dataFolder,
                                                           std::shared_ptr<state::CredentialBackend> credentials);

}  // namespace velora::ternwick::host
