// GUIApp: construction, the command loop and the session lifecycle (connect,
// disconnect, end of a run, shutdown, quit preparation) and the network repair.
#include "desktop/gui/gui_app.h"
#include "internal/runtime/shared_mutex.h"

#include <algorithm>

#include "desktop/gui/gui_credentials.h"
#include "desktop/gui/gui_network_exit_host.h"
#include "desktop/gui/gui_repair.h"
#include "desktop/gui/gui_session_config.h"
#include "desktop/gui/sstp_gui_session.h"
#include "desktop/gui/gui_time.h"
#include "desktop/gui/memory_credential_store.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

const Error errControllerShutDown = Error::New("GUI controller is shut down");
// Returned while a session whose clean-up failed is still held in currentSession_. Disconnect
// accepts the error state and tries that clean-up again.
const Error errCleanupRequired = Error::New("VPN cleanup must be retried before connecting");

constexpr auto kNetworkExitShutdownLimit = std::chrono::seconds(3);

// The phases in which the loop thread may be blocked inside session->Connect(). Callers use this
// to decide whether CancelConnect is needed to free the loop; connected and reconnecting are not
// among them.
bool IsConnecting(const std::string& status) {
  return status == kGUIConnecting || status == kGUIAuthenticating || status == kGUIConfiguringNetwork;
}

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

// ---- command queue ----

bool GUIApp::CommandQueue::Push(Command command) {
  std::unique_lock<std::mutex> lock(mu_);
  // A sender blocks while the queue is full, and the page operations do so with requestMu_ held,
  // so later requests wait behind it. Close also ends this wait, and the command is then refused
  // with false.
  cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(command));
  // Senders waiting for room and the loop waiting for work share one condition variable. Waking a
  // single waiter could pick the wrong kind and leave the other asleep.
  cv_.notify_all();
  return true;
}

GUIApp::Command GUIApp::CommandQueue::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  // closed_ is not looked at, so a Pop on a closed, empty queue would wait for ever. commandLoop
  // calls Close only after its last Pop.
  cv_.wait(lock, [&] { return !items_.empty(); });
  Command command = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return command;
}

void GUIApp::CommandQueue::Close() {
  std::deque<Command> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Taken out under the lock and answered after it is released, so no promise is fulfilled while
    // mu_ is held. closed_ is already set, so nothing can be queued behind the swap.
    dropped.swap(items_);
    cv_.notify_all();
  }
  // A sender that waits for its reply must not wait for ever on a loop that has ended.
  for (Command& command : dropped) {
    std::visit(
        [](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, ShutdownCommand> || std::is_same_v<T, PrepareQuitCommand>) {
            c.done->set_value(errControllerShutDown);
          } else if constexpr (std::is_same_v<T, StopLocalLANGatewayCommand>) {
            c.done->set_value({GUIProfile{}, errControllerShutDown});
          }
        },
        command);
  }
}

// ---- construction ----

GUIApp::GUIApp(GUIAppOptions options)
    : networkExit_(std::move(options.networkExit)),
      profileStore_(options.profileStore ? std::move(options.profileStore)
                                         : std::make_shared<MemoryGUIProfileStore>()),
      innerCredentials_(options.credentials ? std::move(options.credentials)
                                            : std::make_shared<MemoryCredentialStore>()),
      credentials_(std::make_unique<deduplicatingCredentialStore>(innerCredentials_.get())),
      factory_(options.factory ? std::move(options.factory) : GUISessionFactory(newSstpGUISession)),
      repair_(options.repair ? std::move(options.repair) : GUIRepairFunc(defaultGUIRepairNetwork)),
      enroll_(options.enroll ? std::move(options.enroll) : EnrollDeviceFunc(enrollDevice)),
      gatewayTransport_(options.gatewayTransport ? std::move(options.gatewayTransport)
                                                 : controlServiceTransport(sendControlServiceRequest)),
      resumeNetworkReady_(std::move(options.resumeNetworkReady)),
      resumeRetryWait_(options.resumeRetryWait ? std::move(options.resumeRetryWait)
                                               : GUIResumeRetryWait(waitForGUIResumeRetry)) {}

std::shared_ptr<GUIApp> NewGUIAppWithOptions(GUIAppOptions options) {
  std::shared_ptr<GUIApp> app(new GUIApp(std::move(options)));
  // The threads get a raw pointer: a shared one would keep the app alive from its own threads and
  // the destructor would never run. The pointer stays valid because shutdown, called by the
  // destructor, joins both.
  app->loopThread_ = std::thread([raw = app.get()] { raw->commandLoop(); });
  app->emitterThread_ = std::thread([raw = app.get()] { raw->emitterLoop(); });
  return app;
}

GUIApp::~GUIApp() {
  // The order matters. shutdown disconnects the session and closes the queue, so a run thread's
  // last Push returns false instead of blocking; only then are the run threads joined. They use a
  // raw `this`, so none may outlive the members.
  shutdown();
  reapRunThreads(true);
}

// ---- page operations ----

Error GUIApp::Connect(const GUIConnectRequest& request) {
  // Taken before any lock, so the logged total includes the time spent waiting for other requests
  // and in the queue.
  const Clock::time_point requested = Clock::now();
  GUIProfile profile = normalizeGUIProfile(request.profile);
  // The request can only switch the flag on; without it the profile keeps its own setting.
  if (request.rememberPassword) profile.RememberPassword = true;

  // Held to the end, so page requests run one at a time. mu_ is taken only for the short checks,
  // which leaves state readers free during the profile and credential calls below.
  std::lock_guard<std::mutex> request_lock(requestMu_);
  {
    std::shared_lock<SharedMutex> lock(mu_);
    if (closed_) return errControllerShutDown;
    if (currentSession_ && state_.Status == kGUIError) return errCleanupRequired;
    if (state_.Status != kGUIDisconnected && state_.Status != kGUIError) {
      return Error::New("VPN connection is already active or in progress");
    }
  }
  Result<GUIProfile> stored = profileStore_->Get(profile.ID);
  // An unknown profile is no error, since a new one may be used before it is stored. Other
  // failures stop here, because the pairing rule below could not be checked.
  if (!stored.ok() && !stored.error().Is(errGUIProfileNotFound)) return stored.error();
  auto gateway_mode = [](const GUIProfile& p) { return p.BaseConfig ? p.BaseConfig->Gateway.Mode : std::string(); };
  if (stored.ok() && gateway_mode(*stored) == "paired_services" && gateway_mode(profile) != "paired_services") {
    return Error::New("a paired LAN gateway profile cannot return to unpaired sharing");
  }
  const std::string key = guiCredentialKey(profile);
  std::string password = request.password;
  if (password.empty() && profile.RememberPassword) {
    Result<std::string> saved = credentials_->Get(key);
    if (!saved.ok()) return Errorf("load saved credential: %w", saved.error());
    password = *saved;
  }
  // A trial run that rejects a bad profile before any credential is changed. The result is
  // dropped; the loop builds the configuration again from the command.
  if (Result<Config> config = configFromGUIProfile(password, profile); !config.ok()) return config.error();
  // With rememberPassword set and an empty password neither branch acts, so the saved entry that
  // was loaded above stays as it is.
  if (!request.rememberPassword) {
    if (Error err = deleteCredential(key)) return Errorf("remove saved credential: %w", err);
  } else if (!request.password.empty()) {
    if (Error err = credentials_->Set(key, request.password)) return Errorf("save credential: %w", err);
  }

  ConnectCommand command;
  command.requestedAt = requested;
  // The copy of the request carries an empty password; the real one travels in command.password
  // alone.
  command.request = GUIConnectRequest{profile, "", request.rememberPassword};
  command.password = password;
  const std::string endpoint = formatGUIEndpoint(profile.Server, profile.Port);
  // Must come before Push. The loop may take the command at once and drops it unless its intent
  // has been accepted, and a late "connecting" could overwrite the result of a quick attempt.
  // Starting from an empty GUIState also clears the errors and counters of the last session.
  updateState([&](GUIState& state) {
    acceptConnectionIntentLocked(command);
    state = GUIState{};
    state.Status = kGUIConnecting;
    state.Server = endpoint;
    state.Message = "Opening secure channel...";
    return true;
  });
  // Fails only when the queue is closed. The state already says connecting and no loop is left to
  // change it, so it is turned into an error here.
  if (!commands_.Push(command)) {
    cancelSystemResumeIntent();
    updateState([](GUIState& state) {
      state.Status = kGUIError;
      state.Message = "Controller is shut down";
      state.Error = errControllerShutDown.message();
      return true;
    });
    return errControllerShutDown;
  }
  return Error();
}

Error GUIApp::Disconnect() {
  const Clock::time_point requested = Clock::now();
  std::lock_guard<std::mutex> request_lock(requestMu_);
  std::string status;
  std::shared_ptr<GUISession> session;
  {
    std::unique_lock<SharedMutex> lock(mu_);
    // Read before the cancel on the next line ends the intent. The cancel comes ahead of the
    // status checks, so Disconnect stops a pending resume even when it then returns early.
    const bool resume_pending = resumePending_;
    cancelSystemResumeIntentLocked();
    if (closed_) return errControllerShutDown;
    status = state_.Status;
    // A second Disconnect during a running one succeeds without queuing another command. If a
    // resume was pending it goes on, so that the session is really taken down.
    if (status == kGUIDisconnected || (status == kGUIDisconnecting && !resume_pending)) return Error();
    const bool active = IsConnecting(status) || status == kGUIConnected || status == kGUIReconnecting ||
                        status == kGUIError || status == kGUIDisconnecting;
    if (!active) return Error::New("VPN connection is not active");
    session = currentSession_;
  }
  // Set before the attempt is cancelled: finishConnectFailure sees "disconnecting" and logs a
  // stopped connection instead of showing a failure.
  updateState([](GUIState& state) {
    state.Status = kGUIDisconnecting;
    state.Message = "Restoring network settings...";
    state.Error.clear();
    return true;
  });
  emitLog("info", "Disconnect requested");
  // `status` is the value from before the update above. The loop may still be inside Connect(),
  // and the command queued below would wait behind it, so the attempt is cancelled from this
  // thread.
  if (IsConnecting(status)) {
    if (auto* canceler = sessionCapability<GUIConnectCanceler>(session)) canceler->CancelConnect();
  }
  if (!commands_.Push(DisconnectCommand{requested})) return errControllerShutDown;
  return Error();
}

std::pair<GUIRepairResult, Error> GUIApp::RepairNetwork(bool dry_run) {
  // Kept during the whole repair, which runs on the caller's thread, so a Connect cannot start
  // until the network settings have been dealt with.
  std::lock_guard<std::mutex> request_lock(requestMu_);
  GUIRepairResult refused;
  refused.dryRun = dry_run;
  {
    std::shared_lock<SharedMutex> lock(mu_);
    if (closed_) return {refused, errControllerShutDown};
    if (state_.Status != kGUIDisconnected && state_.Status != kGUIError) {
      return {refused, Error::New("network repair requires a disconnected VPN")};
    }
    if (currentSession_) return {refused, errCleanupRequired};
  }
  auto [result, err] = repair_(dry_run);
  if (err) {
    emitLog("error", Sprintf("Network repair failed: %v", err));
    result.success = false;
    result.dryRun = dry_run;
    result.message = err.message();
    return {result, err};
  }
  // A dry run leaves the recovery warning alone; only a real, successful repair clears it.
  if (!dry_run && result.success) {
    updateState([](GUIState& state) {
      state.RecoveryPending = false;
      state.RecoveryWarning.clear();
      return true;
    });
  }
  emitLog("info", result.message);
  return {result, Error()};
}

Error GUIApp::shutdown() {
  // Concurrent callers wait here for the first one, and each call returns the same stored result.
  // The destructor can therefore call shutdown again after an explicit one.
  std::call_once(shutdownOnce_, [this] {
    if (networkExit_) {
      (void)networkExit_->shutdown(Context::WithTimeout(Context::Background(), kNetworkExitShutdownLimit), true);
    }
    std::thread exit_watch;
    {
      std::unique_lock<SharedMutex> lock(mu_);
      // Moved out under the lock so that the join below runs without mu_.
      exit_watch = std::move(exitWatchThread_);
    }
    // The closed host ends its subscription, and with it the watch.
    if (exit_watch.joinable()) exit_watch.join();
    auto reply = std::make_shared<std::promise<Error>>();
    std::future<Error> answer = reply->get_future();
    {
      std::lock_guard<std::mutex> request_lock(requestMu_);
      std::string status;
      std::shared_ptr<GUISession> session;
      {
        std::unique_lock<SharedMutex> lock(mu_);
        // Set with requestMu_ held, so a Connect either finished queuing before this point, ahead
        // of the shutdown command, or sees closed_ and is refused.
        closed_ = true;
        cancelSystemResumeIntentLocked();
        status = state_.Status;
        session = currentSession_;
      }
      if (IsConnecting(status)) {
        if (auto* canceler = sessionCapability<GUIConnectCanceler>(session)) canceler->CancelConnect();
      }
      if (status != kGUIDisconnected || session) {
        updateState([](GUIState& state) {
          state.Status = kGUIDisconnecting;
          state.Message = "Shutting down and restoring network settings...";
          state.Error.clear();
          return true;
        });
      }
      // A refused command gets no answer from the loop, so the reply is filled in here; otherwise
      // the get() below would wait for ever.
      if (!commands_.Push(ShutdownCommand{reply})) reply->set_value(errControllerShutDown);
    }
    // Waits after requestMu_ is released, so other requests are refused at once instead of hanging
    // until the clean-up ends.
    shutdownErr_ = answer.get();
    if (loopThread_.joinable()) loopThread_.join();
    // The loop closes emissions_ as its last step, which lets the emitter end; hence the loop is
    // joined first.
    if (emitterThread_.joinable()) emitterThread_.join();
  });
  return shutdownErr_;
}

// Unlike shutdown this can fail and leave the controller in use: closed_ is set by
// handlePrepareQuit only after the clean-up succeeded, and both threads keep running until
// shutdown.
Error GUIApp::prepareQuit() {
  auto reply = std::make_shared<std::promise<Error>>();
  std::future<Error> answer = reply->get_future();
  {
    std::lock_guard<std::mutex> request_lock(requestMu_);
    std::string status;
    std::shared_ptr<GUISession> session;
    {
      std::unique_lock<SharedMutex> lock(mu_);
      // A resume reconnection must not start behind the clean-up.
      cancelSystemResumeIntentLocked();
      if (closed_) return Error();
      status = state_.Status;
      session = currentSession_;
    }
    // Disconnect makes this call on its own thread; here it goes to a detached one, so a slow
    // cancel does not hold up the queuing. The lambda owns a share of the session, which keeps it
    // alive until the call returns.
    if (IsConnecting(status) && sessionCapability<GUIConnectCanceler>(session)) {
      // The attempt ends on its own thread; the clean-up is queued regardless.
      std::thread([session] { sessionCapability<GUIConnectCanceler>(session)->CancelConnect(); }).detach();
    }
    updateState([](GUIState& state) {
      state.Status = kGUIDisconnecting;
      state.Message = "Restoring network settings before exit...";
      state.Error.clear();
      return true;
    });
    if (!commands_.Push(PrepareQuitCommand{reply})) return errControllerShutDown;
  }
  return answer.get();
}

// ---- command loop ----

void GUIApp::commandLoop() {
  // One thread runs the commands in order, so connecting, disconnecting and clean-up never
  // overlap.
  for (bool running = true; running;) {
    Command command = commands_.Pop();
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, ConnectCommand>) {
            handleConnect(c);
          } else if constexpr (std::is_same_v<T, DisconnectCommand>) {
            handleDisconnect(c);
          } else if constexpr (std::is_same_v<T, SessionEndedCommand>) {
            handleSessionEnded(c);
          } else if constexpr (std::is_same_v<T, PrepareQuitCommand>) {
            c.done->set_value(handlePrepareQuit());
          } else if constexpr (std::is_same_v<T, SystemResumeCommand>) {
            handleSystemResume(c);
          } else if constexpr (std::is_same_v<T, StopLocalLANGatewayCommand>) {
            c.done->set_value(handleStopLocalLANGateway(c));
          } else if constexpr (std::is_same_v<T, ShutdownCommand>) {
            // The reply is set before the loop ends; shutdown then joins this thread. No further
            // Pop follows, which is what makes the Close below allowed.
            c.done->set_value(disconnectCurrentSession(false));
            running = false;
          }
        },
        command);
    reapRunThreads(false);
  }
  // Answers senders whose commands arrived behind the shutdown command, and makes later Push calls
  // return false.
  commands_.Close();
  emissions_.Close();
}

// `format` must take an integer and then a string: the elapsed milliseconds and the status at the
// time of logging.
void GUIApp::logTiming(const char* format, Clock::time_point start) {
  emitLog("debug", Sprintf(format, MillisSince(start), GetState().Status));
}

void GUIApp::handleConnect(ConnectCommand& command) {
  const Clock::time_point start = command.requestedAt == Clock::time_point{} ? Clock::now() : command.requestedAt;
  AttemptResult attempt = handleConnectAttempt(command);
  // An empty error does not mean connected: an attempt overtaken by a newer request also returns
  // without one, and the request that overtook it decides the state.
  if (attempt.err) finishConnectFailure(attempt.session, attempt.err, command);
  logTiming("GUI setup timing: stage=connect_total elapsed_ms=%d status=%s", start);
}

// Each step that may take long is followed by a check that the command is still the current one. A
// stale attempt returns without an error and leaves its session in currentSession_, where a queued
// disconnect finds it and cleans up.
GUIApp::AttemptResult GUIApp::handleConnectAttempt(ConnectCommand& command) {
  AttemptResult out;
  if (!connectCommandCurrent(command)) return out;
  Result<Config> config = configFromGUIProfile(command.password, command.request.profile);
  if (!config.ok()) return AttemptResult{nullptr, config.error(), "config", false};
  pageLogLevel_.store(parseLogLevel(config->LogLevel));
  if (!connectCommandCurrent(command)) return out;
  Result<std::shared_ptr<GUISession>> made = factory_(*config);
  if (!made.ok()) return AttemptResult{nullptr, Errorf("create VPN session: %w", made.error()), "factory", false};
  std::shared_ptr<GUISession> session = *made;
  out.session = session;
  auto cancel_if_stale = [&](bool current) {
    if (current) return false;
    if (auto* canceler = sessionCapability<GUIConnectCanceler>(session)) canceler->CancelConnect();
    return true;
  };
  uint64_t id = 0;
  bool current = false;
  bool prepared = false;
  {
    std::unique_lock<SharedMutex> lock(mu_);
    id = ++nextID_;
    currentID_ = id;
    // Registered before the session does any work, so Disconnect can cancel it. Because `current`
    // is read under the same lock, a Disconnect came either earlier, which makes it false, or
    // later, and then finds this session.
    currentSession_ = session;
    current = connectCommandCurrentLocked(command);
    prepared = startupPrepared_;
  }
  if (cancel_if_stale(current)) return out;
  // Recovery of leftover network changes runs on the first attempt and again whenever evidence of
  // them is found. A failure returns before startupPrepared_ is set, so a first recovery that
  // failed is tried again on the next attempt.
  if (!prepared || persistentRecoveryEvidence()) {
    if (auto* preparer = sessionCapability<GUIStartupPreparer>(session)) {
      if (Error err = preparer->PrepareGUIStartup()) {
        return AttemptResult{session, Errorf("startup network recovery: %w", err), "startup", false};
      }
    }
    std::unique_lock<SharedMutex> lock(mu_);
    startupPrepared_ = true;
  }
  if (cancel_if_stale(connectCommandCurrent(command))) return out;
  if (auto* target = sessionCapability<GUIEventSinkTarget>(session)) {
    // Used for comparison only and never dereferenced in the sink, so it may outlast the session.
    // The sink is installed before Connect so that the phases of the attempt reach the window.
    const GUISession* identity = session.get();
    // The engine's threads may outlive the controller; they reach it only while it lives.
    target->SetGUIEventSink([app = weak_from_this(), id, identity, command](const CoreEvent& event) {
      if (std::shared_ptr<GUIApp> live = app.lock()) live->handleCoreEvent(id, identity, command, event);
    });
  }
  if (Error err = session->Connect()) return AttemptResult{session, err, "connect", false};
  // A non-zero epoch marks a reconnection after system resume. Such a tunnel is shown as
  // reconnecting until the network check passes, and a failed check fails the attempt.
  if (command.resumeEpoch != 0 && connectCommandCurrent(command)) {
    if (auto* verifier = sessionCapability<GUIResumeVerifier>(session)) {
      updateState([&](GUIState& state) {
        if (!connectCommandCurrentLocked(command)) return false;
        state.Status = kGUIReconnecting;
        state.Message = "Checking VPN and DNS after system resume...";
        return true;
      });
      emitLog("info", "gui_system_power stage=verify_network");
      if (Error err = verifier->VerifyResumeNetwork(resumeContext(command))) {
        return AttemptResult{session, err, "verify", false};
      }
    }
  }
  // Stays at its default values when the session offers no metrics.
  GUIMetricsValues metrics;
  if (auto* source = sessionCapability<GUISessionMetrics>(session)) metrics = source->GUIMetrics();
  if (!connectCommandCurrent(command)) return out;
  const std::string connected_at = formatGUITime(std::chrono::system_clock::now());
  bool applied = false;
  updateState([&](GUIState& state) {
    // Checked again inside the update, since a Disconnect may have come after the check above.
    // Without it "connected" could overwrite "disconnecting"; `applied` then stays false and no
    // run thread starts.
    if (!connectCommandCurrentLocked(command)) return false;
    completeSystemResumeLocked(command);
    state.Status = kGUIConnected;
    state.AssignedIP = metrics.assignedIP;
    state.ConnectedAt = connected_at;
    state.BytesIn = metrics.bytesIn;
    state.BytesOut = metrics.bytesOut;
    state.Message = "Secure tunnel active";
    state.Error.clear();
    applied = true;
    return true;
  });
  if (!applied) return out;
  emitLog("info", "VPN connected");
  if (auto* preparer = sessionCapability<GUIRunPreparer>(session)) preparer->prepareGUIRun();
  startRunThread(id, session);
  out.connected = true;
  return out;
}

void GUIApp::handleCoreEvent(uint64_t id, const GUISession* session, const ConnectCommand& command,
                             const CoreEvent& event) {
  // Needs mu_. Id and pointer must both match, so late events of a replaced session are dropped.
  // The test is repeated inside updateState because the lock is released in between.
  auto is_current = [&] { return currentID_ == id && currentSession_.get() == session; };
  {
    std::shared_lock<SharedMutex> lock(mu_);
    if (!is_current()) return;
  }
  if (event.Kind == "log") {
    emitLog(event.Level, event.Message);
    return;
  }
  if (event.Kind != "state") return;
  const std::string& status = event.Status;
  if (status != kGUIConnected && status != kGUIConnecting && status != kGUIReconnecting &&
      status != kGUIAuthenticating && status != kGUIConfiguringNetwork) {
    return;  // the end of the run decides about "disconnected" and "error"
  }
  updateState([&](GUIState& state) {
    if (!is_current() || !connectCommandCurrentLocked(command)) return false;
    // During a resume the engine's own "connected" comes before the network check;
    // handleConnectAttempt reports it once the check has passed.
    if (resumePending_ && status == kGUIConnected) return false;
    state.Status = status;
    state.Message = event.Message;
    if (status != kGUIConnected) {
      state.AssignedIP.clear();
      state.ConnectedAt.clear();
    }
    return true;
  });
}

void GUIApp::finishConnectFailure(const std::shared_ptr<GUISession>& session, Error err,
                                  const ConnectCommand& command) {
  // Comes before the state change so that the state can say whether a retry is needed. `session`
  // is null when the configuration or the factory failed.
  Error cleanup = cleanupFailedConnectSession(session);
  if (cleanup) err = Error::Join({err, Errorf("connection cleanup: %w", cleanup)});
  bool cleanup_required = false;
  bool stopped = false;
  {
    std::shared_lock<SharedMutex> lock(mu_);
    cleanup_required = session && cleanup && currentSession_ == session;
    // In both cases something else owns the state, the queued disconnect or the pending resume, so
    // the failure is only logged.
    stopped = state_.Status == kGUIDisconnecting || resumePending_;
  }
  if (stopped) {
    emitLog("warn", Sprintf("Connection stopped before completion: %v", err));
    return;
  }
  updateState([&](GUIState& state) {
    completeSystemResumeLocked(command);
    state.Status = kGUIError;
    state.Message = "Connection failed";
    state.Error = err.message();
    state.CleanupRequired = cleanup_required;
    state.AssignedIP.clear();
    state.ConnectedAt.clear();
    state.BytesIn = 0;
    state.BytesOut = 0;
    return true;
  });
  emitLog("error", Sprintf("Connection failed: %v", err));
}

void GUIApp::handleDisconnect(const DisconnectCommand& command) {
  const Clock::time_point start = command.requestedAt == Clock::time_point{} ? Clock::now() : command.requestedAt;
  // On failure the session stays in currentSession_. CleanupRequired tells the window so, Connect
  // refuses, and another Disconnect repeats the clean-up.
  if (Error err = disconnectCurrentSession(false)) {
    updateState([&](GUIState& state) {
      state.Status = kGUIError;
      state.Message = "Disconnect failed";
      state.Error = err.message();
      state.CleanupRequired = true;
      return true;
    });
    emitLog("error", Sprintf("Disconnect failed: %v", err));
  } else {
    updateState([](GUIState& state) {
      resetGUIDisconnectedState(state);
      return true;
    });
    emitLog("info", "VPN disconnected");
  }
  logTiming("GUI cleanup timing: stage=disconnect_total elapsed_ms=%d status=%s", start);
}

void GUIApp::handleSessionEnded(const SessionEndedCommand& command) {
  {
    std::shared_lock<SharedMutex> lock(mu_);
    // After a normal disconnect Run() also returns and queues this command, but currentID_ is 0 by
    // then, so it is ignored. The same test drops the end of a session that has been replaced.
    if (command.id != currentID_ || command.session != currentSession_) return;
    if (state_.Status == kGUIDisconnecting || resumePending_) return;
  }
  Error err = command.err;
  Error cleanup = disconnectCurrentSession(static_cast<bool>(err));
  if (cleanup) err = Error::Join({err, Errorf("session cleanup: %w", cleanup)});
  if (err) {
    updateState([&](GUIState& state) {
      state.Status = kGUIError;
      state.Message = "VPN session ended unexpectedly";
      state.Error = err.message();
      // True only if the clean-up failed too. After a lost connection with a good clean-up the
      // session has been released and Connect works again.
      state.CleanupRequired = static_cast<bool>(cleanup);
      state.ConnectedAt.clear();
      return true;
    });
    emitLog("error", Sprintf("VPN session ended: %v", err));
  } else {
    updateState([](GUIState& state) {
      resetGUIDisconnectedState(state);
      return true;
    });
    emitLog("info", "VPN session ended");
  }
}

Error GUIApp::handlePrepareQuit() {
  Error err = disconnectCurrentSession(false);
  if (err) {
    updateState([&](GUIState& state) {
      state.Status = kGUIError;
      state.Message = "Exit cancelled: network cleanup needs retry";
      state.Error = err.message();
      state.CleanupRequired = true;
      return true;
    });
    emitLog("error", Sprintf("Exit cancelled: %v", err));
    return err;
  }
  updateState([this](GUIState& state) {
    // Set in the same update as the disconnected status, so there is no moment in which a Connect
    // would find the controller both idle and open.
    closed_ = true;
    resetGUIDisconnectedState(state);
    return true;
  });
  return Error();
}

// ---- session clean-up ----

Error GUIApp::disconnectCurrentSession(bool cleanup_retry) {
  // Copied so that the session's Disconnect runs without mu_: engine events take that lock in
  // handleCoreEvent and would otherwise be blocked for the whole clean-up.
  std::shared_ptr<GUISession> session;
  {
    std::shared_lock<SharedMutex> lock(mu_);
    session = currentSession_;
  }
  // Nothing to clean up counts as success, so a Disconnect from the error state with no session
  // held simply resets the state.
  if (!session) return Error();
  Error err = recordDeferredNetworkRecovery(session->Disconnect(cleanup_retry));
  if (!err) {
    std::unique_lock<SharedMutex> lock(mu_);
    if (currentSession_ == session) {
      currentSession_.reset();
      currentID_ = 0;
    }
  }
  return err;
}

Error GUIApp::cleanupFailedConnectSession(const std::shared_ptr<GUISession>& session) {
  Error err;
  if (session) err = recordDeferredNetworkRecovery(session->Disconnect(true));
  if (!err) {
    std::unique_lock<SharedMutex> lock(mu_);
    // A null session means the attempt failed before one was made; there is nothing to disconnect
    // and the slot is just cleared. Otherwise it is cleared only if it still holds this session.
    if (!session || currentSession_ == session) {
      currentSession_.reset();
      currentID_ = 0;
    }
  }
  return err;
}

Error GUIApp::recordDeferredNetworkRecovery(Error err) {
  // An error that consists only of pending network recovery is turned into a warning and success,
  // so callers release the session and a new connection is not refused. Other errors pass through
  // and keep the session held.
  if (!err || !onlyNetworkRecoveryPending(err)) return err;
  updateState([&](GUIState& state) {
    state.RecoveryPending = true;
    state.RecoveryWarning = err.message();
    state.CleanupRequired = false;
    return true;
  });
  emitLog("warn", err.message());
  return Error();
}

// ---- run threads ----

void GUIApp::startRunThread(uint64_t id, const std::shared_ptr<GUISession>& session) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, id, session, finished] {
    Error err = session->Run();
    commands_.Push(SessionEndedCommand{id, session, err});  // dropped once the loop has ended
    // Stored after Push, which may block on a full queue. If the flag came first, the loop could
    // join this thread while it waits for the loop to make room, and both would hang.
    finished->store(true);
  });
  std::lock_guard<std::mutex> lock(runThreadsMu_);
  runThreads_.push_back(RunThread{std::move(thread), std::move(finished)});
}

void GUIApp::reapRunThreads(bool all) {
  std::vector<RunThread> done;
  {
    std::lock_guard<std::mutex> lock(runThreadsMu_);
    // Threads to keep go to the front, the rest from `split` on are joined. With flags finished,
    // running, finished one stays and two move out; with `all` set the test is false for each, so
    // the whole list moves.
    auto split = std::partition(runThreads_.begin(), runThreads_.end(),
                                [all](const RunThread& t) { return !all && !t.finished->load(); });
    std::move(split, runThreads_.end(), std::back_inserter(done));
    runThreads_.erase(split, runThreads_.end());
  }
  // Joined without runThreadsMu_. When `all` is false these threads have already set their flag,
  // so the loop hardly waits.
  for (RunThread& t : done) t.thread.join();
}

// ---- defaults ----

std::shared_ptr<GUIApp> NewGUIApp() {
  GUIAppOptions options;
  // Without a path profileStore stays null and the constructor falls back to
  // MemoryGUIProfileStore, so the program still starts.
  if (Result<std::string> path = DefaultGUIProfilePath(); path.ok()) {
    options.profileStore = std::make_shared<FileGUIProfileStore>(*path);
  }
  options.credentials = defaultGUICredentialStore();
  options.networkExit = newDesktopNetworkExitHost();
  return NewGUIAppWithOptions(std::move(options));
}

}  // namespace velora
