// SstpClient: the run loop, the single reconnect worker and the teardown of the SSTP
// session (the network part of the teardown is the network hook's).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <thread>

#include "internal/netio/io_errors.h"
#include "internal/runtime/shared_mutex.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/tunnel/network_timing.h"
#include "desktop/tunnel/signal_context.h"
#include "internal/netio/socket_ops.h"
#include "desktop/tunnel/sstp_wire.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// These two pauses set how late a waiter sees isReconnecting_ fall, as nothing signals that
// change.
constexpr auto kReconnectWorkerPoll = std::chrono::milliseconds(20);
constexpr auto kReconnectCompletionPoll = std::chrono::milliseconds(50);
constexpr auto kCallDisconnectWriteLimit = std::chrono::milliseconds(250);
// This applies to each reader separately; once it has passed, the teardown goes on without that
// reader.
constexpr auto kReaderEndLimit = std::chrono::seconds(5);

}  // namespace

// --- Run loop --------------------------------------------------------------------------------

Error SstpClient::RunContext(const Ctx& ctx) {
  // A null context is accepted and means that only the client's own lifecycle can end the run.
  Ctx run = Context::WithCancel(ctx ? ctx : Context::Background());
  Ctx lifecycle;
  {
    WriterLock lock(lifecycleMutex_);
    // A lifecycle left by an earlier connect is reused; one is created only when there is none, so
    // the link below has something to follow.
    if (!lifecycleContext_) lifecycleContext_ = Context::WithCancel(Context::Background());
    lifecycle = lifecycleContext_;
  }
  // Two sources can end the run, the caller's context and the lifecycle. The link folds the second
  // into run, so the code below waits on one context.
  std::optional<ScopedOnDone> link(std::in_place, lifecycle, [run] { run->Cancel(); });
  struct CancelRun {
    Ctx run;
    ~CancelRun() { run->Cancel(); }
  } cancel_run{run};

  // If the end came before the start, no loop is launched, but the teardown still runs because a
  // connect may have left state behind.
  if (run->Done()) {
    Error teardown = Disconnect(false);
    waitForReconnectWorkerExit();
    return teardown;
  }
  auto loop_result = std::make_shared<ResultSlot>();
  std::thread loop([self = shared_from_this(), run, loop_result] {
    loop_result->TryPost(self->runMessageLoop(run));
    ReleaseThreadTlsState();
  });

  Error loop_error;
  // False means that run ended before the loop posted a result.
  const bool loop_finished = loop_result->Wait(run, &loop_error);
  if (!loop_finished) {
    // The teardown precedes the join so that the loop is not awaited while its connection is still
    // open.
    Error teardown = Disconnect(false);
    loop.join();
    waitForReconnectWorkerExit();
    return teardown;
  }
  loop.join();
  // This has to be read before Disconnect(false), which cancels the lifecycle itself and would
  // make every loop failure look like a requested stop.
  const bool cancelled = run->Done() || connectionLifecycleCancelled();
  Error teardown = Disconnect(false);
  waitForReconnectWorkerExit();
  // After a cancel the loop's error is only a consequence of stopping and is dropped; otherwise it
  // is returned joined with any teardown error.
  if (cancelled) return teardown;
  return Error::Join({loop_error, teardown});
}

Error SstpClient::Run() {
  // The listener is declared here so that it outlives RunContext, keeping the interrupt signals
  // tied to the context for the whole run.
  std::unique_ptr<SignalListener> listener;
  Ctx ctx = WithInterruptSignals(Context::Background(), &listener);
  return RunContext(ctx);
}

Error SstpClient::RunAsDaemon() {
  std::unique_ptr<SignalListener> listener;
  Ctx ctx = WithInterruptSignals(Context::Background(), &listener);
  return RunAsDaemonContext(ctx);
}

Error SstpClient::RunAsDaemonContext(const Ctx& ctx) {
  log_->Key(L::kInfo, "SYS", "client.daemon_mode_running");
  return RunContext(ctx);
}

Error SstpClient::connectAndAwaitNetwork(const Ctx& ctx) {
  // The slot is registered first so that the set-up worker of this connect reports to it.
  std::shared_ptr<ResultSlot> results = prepareNetworkConfigurationResult();
  // A connect failure is returned unchanged, while a failure of the later set-up wait gets a
  // prefix, so the caller can tell the stages apart.
  if (Error err = connectNewLifecycle(ctx)) return err;
  if (Error err = waitForReconnectNetworkReady(results)) return Errorf("complete PPP and network configuration: %w", err);
  return Error();
}

// This only raises the flag and cancels no context: a wait in progress runs on, and the reconnect
// code notices at its next check.
void SstpClient::setShouldExit(bool exit) {
  WriterLock lock(mutex_);
  shouldExit_ = exit;
}

bool SstpClient::isReconnecting() const {
  ReaderLock lock(mutex_);
  return isReconnecting_;
}

// There is no time limit here, and the reconnect worker must not call it, since it clears
// isReconnecting_ only on its own way out.
void SstpClient::waitForReconnectWorkerExit() {
  while (isReconnecting()) std::this_thread::sleep_for(kReconnectWorkerPoll);
}

Error SstpClient::waitForReconnectCompletion(const Ctx& ctx) {
  for (;;) {
    // Cancellation is tested first, so it wins even when the worker has already finished.
    if (ctx->Done() || connectionLifecycleCancelled()) return kErrCanceled;
    if (!isReconnecting()) return Error();
    if (ctx->WaitFor(kReconnectCompletionPoll)) return ctx->Err();
  }
}

// --- Reconnect -------------------------------------------------------------------------------

bool SstpClient::requestReconnect(const std::string& reason) {
  {
    // This is an early filter; handleReconnect repeats the test under the write lock because the
    // state can change before the task runs. A return of true means that a task was requested, not
    // that a reconnect took place.
    ReaderLock lock(mutex_);
    if (phase_ == ClientPhase::kShutDown || shouldExit_) {
      log_->Raw(L::kDebug, "CONN", "Suppressing reconnect request during local shutdown/exit: %s", reason);
      return false;
    }
  }
  // The work must leave the caller's thread: the keepalive asks for a reconnect and then ends, and
  // the teardown inside that reconnect waits for the keepalive to finish.
  startBackgroundTask([reason](SstpClient& self) { self.handleReconnect(reason); });
  return true;
}

// The result says whether to carry on: false means the lifecycle ended before or during the pause.
// A zero or negative pause returns true at once if the lifecycle is live.
bool SstpClient::sleepForReconnect(Clock::duration d) {
  if (connectionLifecycleCancelled()) return false;
  if (d <= Clock::duration::zero()) return true;
  if (reconnectSleepFn_) {
    reconnectSleepFn_(d);
    return !connectionLifecycleCancelled();
  }
  Ctx lifecycle = currentConnectLifecycle();
  if (lifecycle->WaitFor(d)) return false;
  return !connectionLifecycleCancelled();
}

// Each connect gets a fresh slot, so a result left in the previous one cannot be taken for this
// attempt's. The caller keeps its own reference even after the member is replaced.
std::shared_ptr<ResultSlot> SstpClient::prepareNetworkConfigurationResult() {
  auto slot = std::make_shared<ResultSlot>();
  WriterLock lock(mutex_);
  networkConfigResultCh_ = slot;
  return slot;
}

std::shared_ptr<ResultSlot> SstpClient::getNetworkConfigurationResultChannel() const {
  ReaderLock lock(mutex_);
  return networkConfigResultCh_;
}

// At most one worker runs at a time. The first request becomes the worker; later ones leave a note
// and return, and the worker picks that note up after its round. Several notes merge into one
// further round with the latest reason.
void SstpClient::handleReconnect(const std::string& reason) {
  Clock::duration cooldown{};
  {
    WriterLock lock(mutex_);
    if (phase_ == ClientPhase::kShutDown || shouldExit_ || currentConnectLifecycle()->Done()) {
      log_->Raw(L::kDebug, "CONN", "Reconnect aborted during local shutdown/exit: %s", reason);
      return;
    }
    if (isReconnecting_) {
      log_->Key(L::kDebug, "CONN", "reconnect_already_in_progress");
      reconnectAgain_ = true;
      reconnectAgainReason_ = reason;
      return;
    }
    isReconnecting_ = true;
    reconnectAgain_ = false;
    const Clock::duration since = Clock::now() - lastDisconnectTime_;
    // Only the rest of the cooldown is waited out: with a cooldown of 5 s and a local disconnect 2
    // s ago, 3 s remain; after 5 s or more it stays zero.
    if (lastDisconnectWasLocal_ && since < cooldownAfterDisconnect_) cooldown = cooldownAfterDisconnect_ - since;
  }
  // Ends the worker on every way out; `done` once the loop below has ended it itself.
  struct ClearReconnecting {
    SstpClient* self;
    bool done = false;
    ~ClearReconnecting() {
      ReleaseThreadTlsState();
      if (done) return;
      WriterLock lock(self->mutex_);
      self->isReconnecting_ = false;
      self->reconnectAgain_ = false;
    }
  } clear{this, false};

  std::string current = reason;
  for (;;) {
    runReconnectRound(current, cooldown);
    {
      // Deciding and ending under one lock: a request either lands before (and is run
      // here) or finds no worker and starts its own.
      WriterLock lock(mutex_);
      if (!reconnectAgain_ || phase_ == ClientPhase::kShutDown || shouldExit_ || currentConnectLifecycle()->Done()) {
        isReconnecting_ = false;
        reconnectAgain_ = false;
        clear.done = true;
        return;
      }
      reconnectAgain_ = false;
      current = std::move(reconnectAgainReason_);
    }
    // The cooldown holds for the first round only. Every teardown in a round stamps a new local
    // disconnect, but a follow-up round does not wait for it.
    cooldown = Clock::duration::zero();
    log_->Raw(L::kInfo, "CONN", "A reconnect was requested while the last one ran; reconnecting again: %s", current);
  }
}

// A round ends in one of three ways: a healthy connection, an early return on cancel or exit, or
// all attempts spent, which restores the network and sets shouldExit_.
void SstpClient::runReconnectRound(const std::string& reason, Clock::duration cooldown) {
  if (cooldown > Clock::duration::zero()) {
    log_->Key(L::kInfo, "CONN", "waiting_before_reconnect", GoDuration(cooldown));
    if (!sleepForReconnect(cooldown)) return;
  }
  if (connectionLifecycleCancelled() || ShouldExit()) {
    log_->Raw(L::kDebug, "CONN", "Reconnect cancelled before execution: %s", reason);
    return;
  }
  setCoreState("reconnecting", reason);
  log_->Key(L::kInfo, "CONN", "starting_reconnect_process", reason);
  log_->Key(L::kDebug, "CONN", "client.reconnect_config", maxReconnectTries_.load(),
            GoDuration(reconnectDelay_));
  hooks_.statistics->StopPerformanceMonitor();
  log_->Key(L::kDebug, "CONN", "performance_monitor_stop_sent");
  if (maxReconnectTries_.load() < 1) {
    log_->Key(L::kError, "", "reconnect_config_error", maxReconnectTries_.load());
    // A count below 1 would skip the loop and go straight to giving up, so it is replaced by 5 for
    // this and later rounds.
    maxReconnectTries_ = 5;
  }
  log_->Key(L::kDebug, "CONN", "restoring_network_before_reconnect");
  log_->Key(L::kDebug, "CONN", "client.starting_reconnect_loop", maxReconnectTries_.load());

  for (int64_t attempt = 1; attempt <= maxReconnectTries_.load(); ++attempt) {
    if (connectionLifecycleCancelled() || ShouldExit()) {
      log_->Raw(L::kDebug, "CONN", "Reconnect cancelled during attempt loop: %s", reason);
      return;
    }
    if (attempt > 1) {
      // delay × 2^(attempt−1), capped; computed without overflow for any attempt.
      const Clock::duration cap = config_->reconnect_backoff_cap;
      // With a delay of 2 s and a cap of 30 s, attempts 2 to 5 wait 4, 8, 16 and 30 s: the last
      // doubling gives 32 and is cut to the cap. The loop stops doubling once the cap is reached.
      Clock::duration wait = reconnectDelay_;
      for (int64_t i = 1; i < attempt && wait < cap; ++i) wait *= 2;
      wait = std::min(wait, cap);
      log_->Key(L::kInfo, "CONN", "waiting_before_reconnect", GoDuration(wait));
      if (!sleepForReconnect(wait)) return;
    }
    // The lifecycle is kept because the attempt below connects under it; cancelling it would end
    // this worker as well.
    Error teardown = Disconnect(true);
    // While the physical network is down, a failed clean-up is repeated inside the same attempt,
    // so an outage does not use up the tries.
    while (teardown && !hooks_.network->PhysicalNetworkUsable() && !connectionLifecycleCancelled() && !ShouldExit()) {
      log_->Raw(L::kWarn, "NET",
                "Network cleanup is waiting for the physical network; retaining recovery state without spending a "
                "connection attempt: %v",
                teardown);
      // This wait retries internally and returns an error only on cancel or exit, so an error
      // means leaving the round.
      if (waitForPhysicalNetworkReadyBeforeReconnect()) return;
      if (!sleepForReconnect(config_->reconnect_settle)) return;
      teardown = Disconnect(true);
    }
    if (teardown) {
      log_->Key(L::kWarn, "NET", "disconnect_cleanup_failed", teardown);
      // With the network usable, a failed clean-up does cost an attempt: no new connection is
      // built on state that was not restored.
      continue;
    }
    if (!sleepForReconnect(config_->reconnect_settle)) return;
    if (Error err = waitForPhysicalNetworkReadyBeforeReconnect()) {
      log_->Raw(L::kDebug, "NET", "Reconnect cancelled while waiting for physical network: %v", err);
      return;
    }
    log_->Key(L::kInfo, "CONN", "reconnect_attempt_progress", attempt, maxReconnectTries_.load());
    ensureDNSReadyForReconnect();
    if (connectionLifecycleCancelled() || ShouldExit()) {
      log_->Key(L::kInfo, "CONN", "reconnect_cancelled_exit_requested");
      return;
    }
    {
      // Requests made before this attempt are about the connection it replaces.
      WriterLock lock(mutex_);
      reconnectAgain_ = false;
    }
    std::shared_ptr<ResultSlot> results = prepareNetworkConfigurationResult();
    // A successful connect is only half the attempt. The wait that follows must run too, as it
    // dispatches the frames that complete PPP and the network set-up.
    Error err = connectWithContext(currentConnectLifecycle());
    if (!err) err = waitForReconnectNetworkReady(results);
    if (err) {
      log_->Key(L::kWarn, "CONN", "reconnect_attempt_failed", attempt, err);
      // Nothing is cleaned here; the Disconnect at the top of the next attempt, or the one after
      // the loop, removes a half-built connection.
      continue;
    }
    log_->Key(L::kInfo, "CONN", "reconnect_successful");
    if (!sleepForReconnect(config_->reconnect_health_delay)) return;
    // The value is read once so that the log below names the same cause that the decision was
    // based on.
    const bool connected = IsConnected();
    if (connected && verifyConnectionHealth()) {
      loadDNSProxyRemotePoliciesAfterHealthCheck();
      return;
    }
    if (connected) {
      log_->Key(L::kWarn, "CONN", "reconnect_health_check_failed");
    } else {
      log_->Raw(L::kWarn, "CONN", "Connection dropped immediately after reconnect, retrying...");
    }
  }
  log_->Key(L::kDebug, "CONN", "client.reconnect_loop_ended_all_failed", maxReconnectTries_.load());
  log_->Key(L::kError, "", "all_reconnect_attempts_failed");
  if (connectionLifecycleCancelled()) return;
  log_->Key(L::kInfo, "CONN", "max_reconnect_attempts_reached_restore_network_exit");
  // Keeping the lifecycle matters here too: forceRestoreDefaultRoute does nothing once it is
  // cancelled.
  if (Error err = Disconnect(true)) log_->Key(L::kWarn, "NET", "disconnect_cleanup_failed", err);
  forceRestoreDefaultRoute();
  WriterLock lock(mutex_);
  // The flag is raised after the restore; from then on requestReconnect turns requests down.
  shouldExit_ = true;
}

void SstpClient::ensureDNSReadyForReconnect() {
  if (connectionLifecycleCancelled()) return;
  in_addr a4;
  in6_addr a6;
  // A literal IPv4 or IPv6 address needs no lookup, so the check ends here.
  if (inet_pton(AF_INET, serverHost_.c_str(), &a4) == 1 || inet_pton(AF_INET6, serverHost_.c_str(), &a6) == 1) return;
  log_->Key(L::kDebug, "NET", "client.reconnect_dns_verify_start", serverHost_);
  // The system resolver cannot be interrupted, so it runs on a task of its own and the
  // check stops waiting after 10 s or at the end of the lifecycle; it only informs the log.
  struct Outcome {
    std::mutex mu;
    std::string address;
    Error err;
  };
  auto outcome = std::make_shared<Outcome>();
  auto finished = std::make_shared<ResultSlot>();
  StartSockets();
  // The task owns copies of the host and the shared results and never touches the client, because
  // it may still be inside getaddrinfo after this method has returned.
  std::thread([host = serverHost_, outcome, finished] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    {
      std::lock_guard<std::mutex> lock(outcome->mu);
      if (rc != 0) {
        outcome->err = Error::New(LookupErrorText(rc));
      } else if (list) {
        char text[INET6_ADDRSTRLEN] = {};
        // Only the first address of the list is reported; the family decides which structure holds
        // it.
        const void* addr = list->ai_family == AF_INET
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr);
        inet_ntop(list->ai_family, addr, text, sizeof(text));
        outcome->address = text;
      }
    }
    if (list) ::freeaddrinfo(list);
    // The signal follows the write, so a waiter that gets it finds either an address or an error
    // filled in.
    finished->TryPost(Error());
  }).detach();
  Error ignored;
  const bool done =
      finished->Wait(Context::WithTimeout(currentConnectLifecycle(), std::chrono::seconds(10)), &ignored);
  std::lock_guard<std::mutex> lock(outcome->mu);
  if (!done) {
    log_->Key(L::kWarn, "NET", "client.reconnect_dns_verify_failed", serverHost_, Error::New("i/o timeout"));
  } else if (outcome->err || outcome->address.empty()) {
    log_->Key(L::kWarn, "NET", "client.reconnect_dns_verify_failed", serverHost_,
              outcome->err ? outcome->err.message() : std::string("<nil>"));
  } else {
    log_->Key(L::kInfo, "NET", "client.reconnect_dns_verify_ok", serverHost_, outcome->address);
  }
}

void SstpClient::loadDNSProxyRemotePoliciesAfterHealthCheck() { hooks_.dns->LoadRemotePoliciesAfterHealthCheck(); }

void SstpClient::forceRestoreDefaultRoute() {
  MutexLock lock(disconnectMutex_);
  // The test comes after the lock because a shutdown may have cancelled the lifecycle while this
  // call waited for a teardown.
  if (connectionLifecycleCancelled()) return;
  hooks_.network->ForceRestoreDefaultRoute();
}

// --- Teardown ----------------------------------------------------------------------------------

Error SstpClient::Disconnect(bool keep_lifecycle) {
  // The cancel comes before the lock on purpose: work that holds disconnectMutex_ or waits under
  // the lifecycle is told to end first, instead of being waited for in ignorance.
  if (!keep_lifecycle) cancelConnectLifecycle();
  const Clock::time_point start = Clock::now();
  Error result;
  {
    MutexLock lock(disconnectMutex_);
    LogCleanupTiming(*log_, "disconnect_lock_wait", start);
    result = teardownLocked(keep_lifecycle);
    LogCleanupTiming(*log_, "disconnect_total", start);
  }
  // A local shutdown also ends with the client's background tasks: a failed set-up's
  // clean-up runs on the set-up worker after the set-up lock (it takes the teardown lock
  // itself), a reconnect worker may not have marked itself yet, and a task that outlived
  // the shutdown would hold the client past its owner, into the process's exit.
  if (!keep_lifecycle) {
    waitForBackgroundTasksExit();
    awaitStoppedReaders();
  }
  return result;
}

void SstpClient::awaitStoppedReaders() {
  std::vector<std::shared_ptr<SstpConnReader>> readers;
  {
    MutexLock lock(stoppedReadersMu_);
    // The list is taken over under the lock and awaited outside it, so readers can still be added
    // during waits of up to 5 s each.
    readers.swap(stoppedReaders_);
  }
  for (const auto& reader : readers) stopAndAwaitReader(reader);
}

void SstpClient::stopAndAwaitReader(const std::shared_ptr<SstpConnReader>& reader) {
  if (!reader) return;
  reader->StopReading();
  // A reader that was never started has no task whose end could be awaited, so it is only told to
  // stop.
  if (reader->Started()) reader->done_signal()->WaitFor(kReaderEndLimit);
}

std::pair<bool, Error> SstpClient::disconnectConnSession(const SstpConnSession& session, bool keep_lifecycle) {
  const Clock::time_point start = Clock::now();
  MutexLock lock(disconnectMutex_);
  LogCleanupTiming(*log_, "disconnect_lock_wait", start);
  // The test is made under the teardown lock, so a late caller cannot take down the connection
  // that replaced its own. The false in the pair tells it that nothing was done.
  if (!isConnSessionCurrent(session)) return {false, Error()};
  Error result = teardownLocked(keep_lifecycle);
  LogCleanupTiming(*log_, "disconnect_total", start);
  return {true, result};
}

// The caller holds disconnectMutex_. The order is fixed: detach the connection, stop its users,
// restore the network, then replace the PPP manager.
Error SstpClient::teardownLocked(bool keep_lifecycle) {
  cancelConnectingAttempt();
  bool live = false;
  {
    ReaderLock lock(connMutex_);
    live = conn_ && !connClosing_;
  }
  // These answers are collected before mutex_ is taken, so neither heartbeatMutex_ nor the hooks
  // are entered while it is held.
  const bool heartbeat = hasActiveHeartbeat();
  const bool advanced = hooks_.managed->HasAdvancedCleanup();
  const bool network_state = hooks_.network->HoldsSessionState();
  std::shared_ptr<TlsConn> conn;
  std::shared_ptr<SstpConnReader> reader;
  std::shared_ptr<PppLink> ppp;
  {
    WriterLock lock(mutex_);
    const bool connected = phase_ == ClientPhase::kConnected;
    if (!keep_lifecycle) {
      // The phase changes before the early return below, so a shutdown with nothing to clean still
      // blocks later reconnects. A kept lifecycle goes to idle only from the connected phase;
      // other phases stay.
      enterPhaseLocked(ClientPhase::kShutDown);
    } else if (connected) {
      enterPhaseLocked(ClientPhase::kIdle);
    }
    if (!advanced && !connected && !live && !heartbeat && !tunInitializing_ && !network_state) return Error();
    if (connected || live) {
      log_->Key(L::kInfo, "CONN", "disconnecting_sstp_connection");
    } else {
      log_->Raw(L::kDebug, "CONN", "Cleaning residual network state without active SSTP connection");
    }
    tunInitializing_ = false;
    // Detaching under mutex_ leaves this call holding the connection, which it then closes without
    // the lock.
    conn = detachConnForShutdown(&reader);
    ppp = pppManager_;
  }
  // This runs after mutex_ is released: the keepalive may be inside requestReconnect, which needs
  // that mutex, and waiting for it with the lock held would deadlock.
  stopSstpEchoKeepAlive();
  if (conn) {
    if (!keep_lifecycle) {
      // Only a local shutdown announces itself to the server; a reconnect just closes. The 250 ms
      // limit keeps a dead link from holding up the shutdown.
      conn->SetWriteDeadline(Clock::now() + kCallDisconnectWriteLimit);
      const auto message = SstpControlHeader(wirenumbers::kCallDisconnect, 0);
      Error err;
      {
        MutexLock send_lock(sendMutex_);
        err = conn->Write(message);
      }
      if (err && !IsExpectedConnCloseError(err)) {
        log_->Raw(L::kDebug, "CONN", "Disconnect control message write failed during shutdown: %v", err);
      }
    }
    conn->Close();
  }
  // The closed connection ends the reader task promptly; it must not outlive the teardown.
  stopAndAwaitReader(reader);
  cancelAdvancedSession();
  if (ppp) ppp->Stop();
  { std::lock_guard<std::mutex> setup(networkSetupMu_); }

  // networkSetupMu_ was taken and released just before, so a set-up that held it has let go before
  // its changes are undone.
  Clock::time_point start = Clock::now();
  const Error advanced_err = hooks_.managed->StopAdvancedNetwork();
  LogCleanupTiming(*log_, "advanced_stop", start);
  const Error services_err = hooks_.network->StopSessionServices();
  hooks_.statistics->StopPerformanceMonitor();
  log_->Key(L::kDebug, "CONN", "performance_monitor_stopped_on_disconnect");
  const Error network_err = hooks_.network->RestoreNetworkAfterDisconnect();
  // All three steps run even if an earlier one failed, and their errors are joined, so one failure
  // does not leave the rest of the network unrestored.
  Error result = Error::Join({advanced_err, services_err, network_err});
  // The recovery record is cleared only after every step succeeded; after a failure it stays for a
  // later repair or teardown.
  if (!result) {
    start = Clock::now();
    if (Error clear = hooks_.recovery->Clear()) {
      result = Errorf("finalize network recovery: %w", clear);
      log_->Raw(L::kWarn, "NET", "%s", result.message());
    }
    LogCleanupTiming(*log_, "snapshot", start);
  }
  if (ppp) {
    ppp->Stop();
    // The new manager is built before mutex_ is taken, so the factory does not run under that
    // lock.
    std::shared_ptr<PppLink> fresh = pppFactory_(this);
    WriterLock lock(mutex_);
    // A connect that already installed its own manager keeps it.
    if (pppManager_ == ppp) pppManager_ = std::move(fresh);
    log_->Key(L::kDebug, "PPP", "ppp_manager_reset_for_reconnect");
  }
  {
    WriterLock lock(mutex_);
    // handleReconnect measures its cooldown from this moment, which is why it is stamped after the
    // clean-up and not at its start.
    lastDisconnectTime_ = Clock::now();
    lastDisconnectWasLocal_ = true;
  }
  log_->Key(L::kInfo, "CONN", "sstp_connection_disconnected");
  setCoreState("disconnected", "Disconnected");
  return result;
}

}  // namespace velora
