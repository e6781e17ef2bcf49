// Keeping a wanted connection alive across system sleep: suspend and resume
// notifications, the resume reconnection on the command loop and its retry rule.
#include <thread>

#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_session_config.h"
#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_client.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

// Carries a wanted connection through a system sleep. The suspend notification copies the
// connection intent and starts a new power epoch; the resume notification checks that the copy
// still matches the current intent and posts a command, and the command's handler retires the old
// session and reconnects with a limited number of attempts. The fields they share are guarded by
// mu_, which is released between steps, so the handler tests again and again whether its command
// is still current. A new sleep, a changed intent or closing makes a command stale, and a stale
// command stops without touching the state.
bool resumeStatusLive(const std::string& status) {
  for (std::string_view s : {kGUIConnecting, kGUIAuthenticating, kGUIConfiguringNetwork, kGUIConnected,
                             kGUIReconnecting}) {
    if (status == s) return true;
  }
  return false;
}

// Starts from an empty record, so address, counters and error text of the old connection go too.
// When run inside updateState, ActiveProfileID is filled in again afterwards if an intent exists
// and the status is not disconnected.
void resetResumeState(GUIState& state, std::string_view status, std::string message) {
  state = GUIState{};
  state.Status = std::string(status);
  state.Message = std::move(message);
}

}  // namespace

// Tests the final cases first, so an error that carries both a cancellation and a time-out is not
// retried. A refused connection inside the HTTPS stage error gives true; an expired certificate
// has the stage marker but no transient cause and gives false. A null context counts as live.
bool guiResumeTransportRetryable(const Ctx& ctx, const Error& err) {
  if (!err || (ctx && ctx->Err())) return false;
  if (err.Is(kErrCanceled) || err.Is(kErrClosedConn) || err.Is(kErrConnClosing)) return false;
  // Several failures joined together (the HTTPS error itself has its stage marker first).
  if (err.causes().size() > 1 && !(err.causes().front() == kErrHttpsConnect)) return false;
  if (!err.Is(kErrHttpsConnect)) return false;
  // Only causes that say the network was not there (yet): a certificate, name or record
  // failure carries none of these and is final.
  for (const Error& transient : {kErrIOTimeout, kErrDeadlineExceeded, kErrEOF, kErrUnexpectedEOF, kErrConnReset,
                                 kErrConnRefused, kErrNetUnreachable, kErrHostUnreachable}) {
    if (err.Is(transient)) return true;
  }
  return false;
}

// The result is read from the context after the wait: an empty error lets the retry loop go on,
// and an ended context stops it.
Error waitForGUIResumeRetry(const Ctx& ctx, Clock::duration delay) {
  ctx->WaitFor(delay);
  return ctx->Err();
}

// Windows reports one sleep through several sources (the power registration and the
// session window's broadcasts, which bring two resume events): only the first report of
// a suspend or resume reaches the network exit.
void GUIApp::notifySystemSuspend() {
  uint64_t epoch = 0;
  bool active = false;
  {
    std::unique_lock<SharedMutex> lock(mu_);
    if (systemSuspended_) return;
    systemSuspended_ = true;
    // After closing, the network exit still hears of the sleep, but no epoch or intent is touched.
    // The lock is dropped first so that mu_ is not held during the call.
    if (closed_) {
      lock.unlock();
      if (networkExit_) networkExit_->notify("suspending");
      return;
    }
    // Each accepted suspend gets a new epoch. A resume command from epoch 1 is stale as soon as a
    // second sleep makes it 2, even if the intent is the same.
    epoch = ++powerEpoch_;
    // Ends the waits of a resume that is still running from the previous wake.
    if (resumeCtx_) resumeCtx_->Cancel();
    suspendIntent_.reset();
    // resumePending_ covers a second sleep that comes before the last resume has finished,
    // whatever status is shown then.
    if ((resumeStatusLive(state_.Status) || resumePending_) && connectionIntent_) {
      suspendIntent_ = std::make_shared<const ConnectCommand>(*connectionIntent_);
      state_.Status = kGUIReconnecting;
      // GetState returns this stored record as it is while suspended or resuming, so figures from
      // the old session do not overwrite the cleared fields.
      state_.Message = "Waiting to check network after system wake...";
      state_.AssignedIP.clear();
      state_.ConnectedAt.clear();
    }
    active = suspendIntent_ != nullptr;
  }
  if (networkExit_) networkExit_->notify("suspending");
  emitLog("info", Sprintf("gui_system_power event=suspend epoch=%d active_intent=%t", epoch, active));
}

void GUIApp::notifySystemResume() {
  std::shared_ptr<GUISession> session;
  std::optional<SystemResumeCommand> resume;
  uint64_t epoch = 0;
  {
    std::unique_lock<SharedMutex> lock(mu_);
    if (!systemSuspended_) return;
    systemSuspended_ = false;
    if (closed_) {
      lock.unlock();
      if (networkExit_) networkExit_->notify("resumed");
      return;
    }
    epoch = powerEpoch_;
    // A cancelled or replaced intent raises intentGeneration_. A copy taken at generation 3 does
    // not match generation 4, and the wake then does nothing but tidy up.
    if (suspendIntent_ && connectionIntent_ && suspendIntent_->intentGeneration == intentGeneration_) {
      resumeCtx_ = Context::WithCancel(Context::Background());
      resumePending_ = true;
      resume = SystemResumeCommand{*suspendIntent_, powerEpoch_, resumeCtx_, Clock::now()};
      // Marks the connect as part of this resume. While resumePending_ is set,
      // connectCommandCurrentLocked turns away commands whose resumeEpoch differs from
      // powerEpoch_.
      resume->command.resumeEpoch = powerEpoch_;
      session = currentSession_;
      state_.Status = kGUIReconnecting;
      state_.Message = "Checking and restoring network after system resume...";
      state_.AssignedIP.clear();
      state_.ConnectedAt.clear();
    } else {
      suspendIntent_.reset();
      resumePending_ = false;
    }
  }
  if (networkExit_) networkExit_->notify("resumed");
  if (!resume) {
    emitLog("info", Sprintf("gui_system_power event=resume epoch=%d action=idle", epoch));
    return;
  }
  emitLog("info", Sprintf("gui_system_power event=resume epoch=%d action=cleanup", epoch));
  // A connect under way when the machine slept is aborted, off the caller's thread.
  if (sessionCapability<GUIConnectCanceler>(session)) {
    // The thread holds its own reference, so the session stays alive until CancelConnect returns.
    std::thread([session] { sessionCapability<GUIConnectCanceler>(session)->CancelConnect(); }).detach();
  }
  // Posting may wait for room on the queue; the caller never does.
  std::thread([self = shared_from_this(), command = std::move(*resume)]() mutable {
    // Another suspend or a cancelled intent may have ended the resume before this thread ran. If
    // that happens after the push, the handler's own check catches it.
    if (command.ctx->Err()) return;
    self->commands_.Push(std::move(command));
  }).detach();
}

// The caller must hold mu_; a shared lock is enough. Both numbers are needed: the epoch catches
// another sleep, the generation catches a changed intent.
bool GUIApp::systemResumeCurrentLocked(const SystemResumeCommand& command) const {
  return !closed_ && !systemSuspended_ && resumePending_ && command.ctx && !command.ctx->Err() &&
         command.epoch == powerEpoch_ && connectionIntent_ &&
         command.command.intentGeneration == intentGeneration_;
}

// The answer can be out of date once the lock is released, so code that writes the state repeats
// the test inside updateState.
bool GUIApp::systemResumeCurrent(const SystemResumeCommand& command) const {
  std::shared_lock<SharedMutex> lock(mu_);
  return systemResumeCurrentLocked(command);
}

void GUIApp::handleSystemResume(SystemResumeCommand& command) {
  std::shared_ptr<GUISession> session;
  {
    std::shared_lock<SharedMutex> lock(mu_);
    if (!systemResumeCurrentLocked(command)) return;
    // The profile comes from the live intent and is cloned while mu_ is held; the password stays
    // the one copied at suspend.
    command.command.request.profile = cloneGUIProfile(connectionIntent_->request.profile);
    session = currentSession_;
  }
  // The destructor logs the total time on every return below this point, failures included. An
  // unset start time logs nothing.
  struct Timing {
    GUIApp* app;
    Clock::time_point start;
    ~Timing() {
      if (start != Clock::time_point{}) app->logTiming("GUI resume timing: stage=resume_total elapsed_ms=%d status=%s", start);
    }
  } timing{this, command.requestedAt};

  if (auto* waiter = sessionCapability<GUIResumeLinkWaiter>(session)) {
    emitLog("info", "gui_system_power stage=link_wait");
    if (Error err = waiter->WaitForResumePhysicalLink(command.ctx)) return finishSystemResumeFailure(err, "physical", command);
  }
  if (!systemResumeCurrent(command)) return;
  emitLog("info", "System resumed; retiring the previous VPN lifecycle");
  // The old session is retired before a new one is opened. If that fails, the resume ends here,
  // before any connect attempt.
  if (Error err = disconnectCurrentSession(false)) {
    return finishSystemResumeFailure(Errorf("resume network cleanup: %w", err), "cleanup", command);
  }
  // Refers to the command's own copy, so it stays valid when the cancel below resets
  // connectionIntent_.
  const GUIProfile& profile = command.command.request.profile;
  bool current = false;
  // The check and the write happen under one hold of mu_, so no suspend can slip in between. The
  // flag carries the outcome out of the lambda.
  updateState([&](GUIState& state) {
    if (!systemResumeCurrentLocked(command)) return false;
    current = true;
    if (profile.AutoReconnect) {
      resetResumeState(state, kGUIReconnecting, "Waiting for physical network after system resume...");
    } else {
      cancelSystemResumeIntentLocked();
      resetResumeState(state, kGUIDisconnected, "");
    }
    return true;
  });
  if (!current || !profile.AutoReconnect) return;

  Result<Config> config = configFromGUIProfile(command.command.password, profile);
  if (!config.ok()) return finishSystemResumeFailure(config.error(), "config", command);

  // Zero or a negative setting still gives one attempt. With 2, a refused first attempt is
  // followed by one wait, and a refused second one ends the resume as transport_exhausted.
  const int64_t limit = std::max<int64_t>(profile.MaxReconnectTries, 1);
  for (int64_t attempt = 1; attempt <= limit; ++attempt) {
    if (!systemResumeCurrent(command)) return;
    emitLog("info", Sprintf("gui_system_power stage=physical_wait attempt=%d limit=%d", attempt, limit));
    if (resumeNetworkReady_) {
      if (Error err = resumeNetworkReady_(command.ctx, *config)) return finishSystemResumeFailure(err, "physical", command);
    }
    current = false;
    updateState([&](GUIState& state) {
      if (!systemResumeCurrentLocked(command)) return false;
      current = true;
      state.Status = kGUIConnecting;
      state.Message = "Reopening secure channel after system resume...";
      return true;
    });
    if (!current) return;
    emitLog("info", Sprintf("gui_system_power stage=connect attempt=%d limit=%d", attempt, limit));
    AttemptResult result = handleConnectAttempt(command.command);
    if (result.connected || !result.err) return;
    // The failed session is cleaned up before any retry. A cleanup error ends the resume even if
    // the connect error could be retried, and both errors are reported.
    if (Error cleanup = cleanupFailedConnectSession(result.session)) {
      return finishSystemResumeFailure(Error::Join({result.err, Errorf("connection cleanup: %w", cleanup)}), "cleanup",
                                       command);
    }
    if (!systemResumeCurrent(command)) return;
    // A verify failure is retried whatever its cause, a connect failure just for transient
    // transport causes; other stages are final.
    const bool retryable = (result.stage == "verify" && !command.ctx->Err()) ||
                           (result.stage == "connect" && guiResumeTransportRetryable(command.ctx, result.err));
    if (!retryable) {
      return finishSystemResumeFailure(result.err, result.stage == "connect" ? "connect_fatal" : result.stage, command);
    }
    // Tested before the wait, so the last failure is reported without a further delay.
    if (attempt == limit) return finishSystemResumeFailure(result.err, "transport_exhausted", command);
    current = false;
    updateState([&](GUIState& state) {
      if (!systemResumeCurrentLocked(command)) return false;
      current = true;
      resetResumeState(state, kGUIReconnecting, "Waiting to retry connection after system resume...");
      return true;
    });
    if (!current) return;
    emitLog("info", Sprintf("gui_system_power stage=retry_wait reason=transport attempt=%d limit=%d", attempt, limit));
    // The setting is in seconds, and a negative value becomes no delay.
    if (Error err = resumeRetryWait_(command.ctx, std::chrono::seconds(std::max<int64_t>(profile.ReconnectDelay, 0)))) {
      return finishSystemResumeFailure(err, "cancelled", command);
    }
  }
}

void GUIApp::finishSystemResumeFailure(const Error& err, const std::string& reason,
                                       const SystemResumeCommand& command) {
  bool acted = false;
  updateState([&](GUIState& state) {
    if (!systemResumeCurrentLocked(command)) return false;
    // Must follow the current check, which needs resumePending_ still set. The intent itself is
    // kept, so the error state still names the profile.
    completeSystemResumeLocked(command.command);
    const bool cleanup_required = currentSession_ != nullptr;
    resetResumeState(state, kGUIError, "System resume recovery needs retry");
    state.Error = err.message();
    state.CleanupRequired = cleanup_required;
    acted = true;
    return true;
  });
  // Logged after updateState has returned, because emitLog locks mu_ itself. A stale command logs
  // nothing.
  if (acted) emitLog("error", "gui_system_power stage=failed reason=" + reason);
}

}  // namespace velora
