// GUIApp: the state record and its updates, the live view, the log ring, the emission
// queues with the emitter thread, and the connection-intent operations.
#include <algorithm>

#include "desktop/gui/gui_activity_log.h"
#include "internal/runtime/shared_mutex.h"
#include "desktop/gui/gui_app.h"
#include "desktop/gui/gui_time.h"

namespace velora {
namespace {

// Keeps the state record and the recent log under mu_ and passes copies to the page's emitters.
// Changes go into two bounded queues together with the emitter that was set at that moment, and
// emitterLoop takes them out and calls the emitters without holding a lock, so an emitter may call
// back into the app. GetState lays live session figures over the stored record. The intent
// functions stamp and compare a generation number and a power epoch, which is how a queued connect
// or resume learns that it has been overtaken. Methods ending in Locked expect the caller to hold
// mu_.
constexpr size_t kStateEmissionCapacity = 64;
constexpr size_t kLogEmissionCapacity = 128;
// The ring keeps the newest lines: the 201st pushes out the first.
constexpr size_t kLogRingSize = 200;

bool IsOneOf(const std::string& status, std::initializer_list<std::string_view> statuses) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

}  // namespace

// ---- emission queues ----

void GUIApp::EmissionQueues::TryPushState(StateEmission e) {
  std::lock_guard<std::mutex> lock(mu_);
  // A 65th waiting change is dropped rather than waited for, because callers push while holding
  // the app's mu_. GetState still gives the current record.
  if (closed_ || states_.size() >= kStateEmissionCapacity) return;
  states_.push_back(std::move(e));
  cv_.notify_one();
}

void GUIApp::EmissionQueues::TryPushLog(LogEmission e) {
  std::lock_guard<std::mutex> lock(mu_);
  // A line dropped here is missing from the page's stream but not from GetRecentLogs, as emitLog
  // fills the ring first.
  if (closed_ || logs_.size() >= kLogEmissionCapacity) return;
  logs_.push_back(std::move(e));
  cv_.notify_one();
}

// Blocks until there is work, then fills exactly one of the two outputs. Returns false once
// closed, which ends emitterLoop.
bool GUIApp::EmissionQueues::Next(std::optional<StateEmission>* state, std::optional<LogEmission>* log) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !states_.empty() || !logs_.empty(); });
  if (closed_) return false;
  // State changes first, so that a fast log stream cannot hold the page's status back
  // (state changes come a few per connection; logs may come without pause).
  if (!states_.empty()) {
    *state = std::move(states_.front());
    states_.pop_front();
  } else {
    *log = std::move(logs_.front());
    logs_.pop_front();
  }
  return true;
}

void GUIApp::EmissionQueues::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  // Waiting emissions are discarded, not delivered, so closing does not wait for the page.
  states_.clear();
  logs_.clear();
  cv_.notify_all();
}

void GUIApp::emitterLoop() {
  for (;;) {
    // Fresh in each round, so an emission from the round before cannot be delivered twice.
    std::optional<StateEmission> state;
    std::optional<LogEmission> log;
    if (!emissions_.Next(&state, &log)) return;
    // A fault inside a page emitter must not stop later emissions.
    try {
      if (state) state->emitter(state->state);
      if (log) log->emitter(log->entry);
    } catch (...) {
    }
  }
}

// ---- state ----

void GUIApp::updateState(const std::function<bool(GUIState&)>& transition) {
  // Copied out of the locked block so that the network exit can be told after mu_ is released.
  std::string before, after;
  {
    std::unique_lock<SharedMutex> lock(mu_);
    before = state_.Status;
    // The transition runs under mu_, so it must not call anything that locks it, such as emitLog.
    // There is no rollback: a transition that returns false must have left the record unchanged.
    if (!transition(state_)) return;
    if (connectionIntent_ && state_.Status != kGUIDisconnected) {
      state_.ActiveProfileID = connectionIntent_->request.profile.ID;
    }
    // Pushed while mu_ is held, so the queue order matches the order of the changes.
    if (stateEmitter_) emissions_.TryPushState(StateEmission{stateEmitter_, state_});
    after = state_.Status;
  }
  // Sent on entering one of these three statuses. Connecting to authenticating sends nothing, nor
  // does an update that leaves the status as it was.
  if (before != after && IsOneOf(after, {kGUIConnected, kGUIDisconnected, kGUIError}) && networkExit_) {
    networkExit_->notify("vpn_changed");
  }
}

// Clears everything but the two recovery fields, which have to survive a disconnect.
void GUIApp::resetGUIDisconnectedState(GUIState& state) {
  GUIState fresh;
  fresh.RecoveryPending = state.RecoveryPending;
  fresh.RecoveryWarning = state.RecoveryWarning;
  state = std::move(fresh);
}

GUIState GUIApp::GetState() {
  GUIState copy;
  std::shared_ptr<GUISession> session;
  bool paused = false;
  {
    std::shared_lock<SharedMutex> lock(mu_);
    copy = state_;
    // The shared pointer keeps the session alive while its figures are read below without the
    // lock.
    session = currentSession_;
    paused = systemSuspended_ || resumePending_;
  }
  // During sleep or resume the stored text is what the user should see, so the old session is not
  // asked.
  if (paused || !session) return copy;
  if (auto* metrics = sessionCapability<GUISessionMetrics>(session);
      metrics && IsOneOf(copy.Status, {kGUIConnected, kGUIReconnecting})) {
    GUIMetricsValues values = metrics->GUIMetrics();
    copy.AssignedIP = values.assignedIP;
    copy.BytesIn = values.bytesIn;
    copy.BytesOut = values.bytesOut;
  }
  // Runs after the metrics, so its address and counters win when a session offers both. A stored
  // disconnecting or error status is left alone.
  if (auto* source = sessionCapability<GUICoreSnapshotSource>(session);
      source && !IsOneOf(copy.Status, {kGUIDisconnecting, kGUIError})) {
    CoreSnapshot snapshot = source->GUICoreSnapshot();
    // Any other snapshot status is ignored: with "disconnected" the stored status stays, though
    // address and counters are still taken over.
    if (IsOneOf(snapshot.Status, {kGUIConnected, kGUIReconnecting, kGUIAuthenticating, kGUIConfiguringNetwork})) {
      copy.Status = snapshot.Status;
    }
    copy.AssignedIP = snapshot.AssignedIP;
    copy.BytesIn = snapshot.BytesIn;
    copy.BytesOut = snapshot.BytesOut;
    if (!snapshot.Message.empty()) copy.Message = snapshot.Message;
    if (snapshot.ConnectedAt != SystemTime{}) copy.ConnectedAt = formatGUITime(snapshot.ConnectedAt);
  }
  return copy;
}

// ---- log ----

void GUIApp::emitLog(const std::string& level, const std::string& message) {
  // Higher numbers are more detailed. A line above the page's level is dropped here for the
  // activity log, the ring and the page alike.
  if (parseLogLevel(level) > pageLogLevel_.load()) return;
  appendGUIActivityLog(level, message);
  std::function<void(const GUILogEntry&)> emitter;
  GUILogEntry entry;
  {
    std::unique_lock<SharedMutex> lock(mu_);
    // Numbered under mu_, so ring order and sequence agree. The push comes after unlocking, so two
    // threads may queue their lines the other way round.
    entry = GUILogEntry{++nextLogSequence_, formatGUITime(std::chrono::system_clock::now()), level, message};
    if (recentLogs_.size() >= kLogRingSize) recentLogs_.pop_front();
    recentLogs_.push_back(entry);
    emitter = logEmitter_;
  }
  if (emitter) emissions_.TryPushLog(LogEmission{std::move(emitter), std::move(entry)});
}

std::vector<GUILogEntry> GUIApp::GetRecentLogs() {
  std::shared_lock<SharedMutex> lock(mu_);
  return std::vector<GUILogEntry>(recentLogs_.begin(), recentLogs_.end());
}

void GUIApp::setStateEmitter(std::function<void(const GUIState&)> emitter) {
  std::unique_lock<SharedMutex> lock(mu_);
  stateEmitter_ = std::move(emitter);
  // Sends the current record at once, so a new emitter need not wait for the next change.
  if (stateEmitter_) emissions_.TryPushState(StateEmission{stateEmitter_, state_});
}

void GUIApp::setLogEmitter(std::function<void(const GUILogEntry&)> emitter) {
  std::unique_lock<SharedMutex> lock(mu_);
  logEmitter_ = std::move(emitter);
}

NetworkExitSnapshot GUIApp::GetNetworkExitSnapshot() {
  return networkExit_ ? networkExit_->snapshot() : placeholderNetworkExitSnapshot();
}

NetworkExitSnapshot placeholderNetworkExitSnapshot() {
  NetworkExitSnapshot s;
  s.schemaVersion = 1;
  s.sdkVersion = "0.1.0-p4.1";
  s.state = "off";
  s.code = "unsupported_platform";
  return s;
}

// ---- connection intent ----

void GUIApp::acceptConnectionIntentLocked(ConnectCommand& command) {
  // Must come first: it raises the generation that the command is stamped with below, which
  // outdates earlier commands.
  cancelSystemResumeIntentLocked();
  // Accepting a connect also ends the suspended state, so a resume notification arriving later
  // returns without effect.
  systemSuspended_ = false;
  command.intentGeneration = intentGeneration_;
  command.request.profile = cloneGUIProfile(command.request.profile);
  auto intent = std::make_shared<ConnectCommand>(command);
  // The stored intent gets its own clone of the profile, apart from the one the command carries.
  intent->request.profile = cloneGUIProfile(command.request.profile);
  connectionIntent_ = std::move(intent);
}

void GUIApp::cancelSystemResumeIntentLocked() {
  // Outdates every command stamped earlier: one carrying generation 4 fails the current checks
  // once this makes it 5.
  ++intentGeneration_;
  connectionIntent_.reset();
  suspendIntent_.reset();
  resumePending_ = false;
  // Cancelled before the reset, because a queued or running resume holds its own reference and
  // must see the end.
  if (resumeCtx_) resumeCtx_->Cancel();
  resumeCtx_.reset();
}

void GUIApp::cancelSystemResumeIntent() {
  std::unique_lock<SharedMutex> lock(mu_);
  cancelSystemResumeIntentLocked();
}

// While a resume is pending, a connect passes just when its resumeEpoch is the current epoch, so
// an ordinary connect cannot run in between.
bool GUIApp::connectCommandCurrentLocked(const ConnectCommand& command) const {
  return !closed_ && !systemSuspended_ && connectionIntent_ && command.intentGeneration == intentGeneration_ &&
         (!resumePending_ || command.resumeEpoch == powerEpoch_) && state_.Status != kGUIDisconnecting;
}

bool GUIApp::connectCommandCurrent(const ConnectCommand& command) const {
  std::shared_lock<SharedMutex> lock(mu_);
  return connectCommandCurrentLocked(command);
}

void GUIApp::completeSystemResumeLocked(const ConnectCommand& command) {
  // Zero marks a connect that is not part of a resume. A command from an older epoch must not
  // close the resume of a newer sleep.
  if (command.resumeEpoch == 0 || command.resumeEpoch != powerEpoch_) return;
  suspendIntent_.reset();
  resumePending_ = false;
  if (resumeCtx_) resumeCtx_->Cancel();
  resumeCtx_.reset();
}

// Gives an already ended context instead of null when the command is no longer current, so a
// caller can use the result untested and its waits end at once.
Ctx GUIApp::resumeContext(const ConnectCommand& command) const {
  {
    std::shared_lock<SharedMutex> lock(mu_);
    if (command.resumeEpoch == powerEpoch_ && resumePending_ && connectionIntent_ && resumeCtx_ &&
        command.intentGeneration == intentGeneration_) {
      return resumeCtx_;
    }
  }
  Ctx ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  return ended;
}

}  // namespace velora
