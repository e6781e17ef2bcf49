// SstpClient: the SSTP call handshake, the PPP and network set-up worker, the message
// loop and its dispatch table.
#include <thread>

#include "internal/netio/io_errors.h"
#include "internal/runtime/shared_mutex.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/tunnel/sstp_packet_reader.h"
#include "desktop/tunnel/sstp_wire.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// Applied on the eleventh protocol error in a row, after which the run is counted from zero again.
constexpr auto kProtocolErrorPause = std::chrono::milliseconds(100);

// Set for the whole life of a thread made by startBackgroundTask. A teardown that runs on such a
// thread must not wait for the task count to reach zero, because its own task is part of that
// count.
thread_local bool t_onBackgroundTask = false;

}  // namespace

// Success means only that the call was accepted and the set-up worker started; the outcome of PPP
// and the network set-up arrives later through the result slot. The session is checked again
// between steps because the connection can be replaced or closed while one of them runs.
Error SstpClient::performSstpHandshakeForSession(const SstpConnSession& session) {
  if (!isConnSessionCurrent(session)) return kErrConnClosing;
  Result<std::shared_ptr<SstpConnReader>> reader = acquireConnReader();
  if (!reader.ok()) return reader.error();
  // The acquired reader may already belong to a newer connection, so both the connection and its
  // generation have to match.
  if ((*reader)->conn() != session.conn || (*reader)->generation() != session.generation) return kErrConnClosing;

  const std::vector<uint8_t> request = SstpCallConnectRequest();
  if (Error err = writeConnSessionBuffers(session, {request})) {
    log_->Key(L::kError, "", "send_sstp_connect_failed", err);
    return err;
  }
  log_->Key(L::kDebug, "SSTP", "sstp.sending_message_type_length", wirenumbers::kCallConnectRequest, request.size());

  Result<SstpReadResult> reply = (*reader)->Receive();
  // A read can fail in two ways, as a failed Result or as a good one carrying an error. Folding
  // them together lets the check below cover both.
  if (reply.ok() && reply->err) reply = reply->err;
  if (!reply.ok()) {
    log_->Key(L::kError, "", "receive_sstp_message_failed", reply.error());
    return reply.error();
  }
  if (reply->msgType == wirenumbers::kCallConnectNak) {
    log_->Key(L::kError, "", "server_rejected_connection");
    return Error::New(log_->Text("server_rejected_connection"));
  }
  if (reply->msgType != wirenumbers::kCallConnectAck) {
    log_->Key(L::kError, "", "unexpected_sstp_message_type", reply->msgType);
    return Error::New(log_->Format("unexpected_sstp_message_type", reply->msgType));
  }

  {
    // Keep what the crypto binding needs; PPP sends the Call-Connected once
    // authentication has succeeded.
    WriterLock lock(connMutex_);
    // Checked under the lock that also guards the write, so a late Ack cannot put its nonce into
    // the binding of a newer connection.
    if (!isSessionCurrentLocked(session)) return kErrConnClosing;
    if (auto request_attr = FindCryptoBindingRequest(reply->data)) {
      connBinding_.requested = true;
      connBinding_.hash_protocol_bitmask = request_attr->hash_protocol_bitmask;
      connBinding_.nonce = request_attr->nonce;
    }
  }
  log_->Key(L::kDebug, "SSTP", "received_sstp_call_connect_ack");

  if (!isConnSessionCurrent(session)) return kErrConnClosing;
  startSstpEchoKeepAlive();
  // A teardown may have run between the previous check and the start of the keepalive, too early
  // to stop it, so the keepalive is stopped here.
  if (!isConnSessionCurrent(session)) {
    stopSstpEchoKeepAlive();
    return kErrConnClosing;
  }
  setCoreState("authenticating", "Negotiating PPP authentication");
  std::shared_ptr<PppLink> ppp = getPPPManager();

  if (!isConnSessionCurrent(session)) return kErrConnClosing;
  PppStartParams params;
  params.session = session;
  {
    ReaderLock lock(connMutex_);
    // The IPv6 flag describes whatever connection is held now; if that is no longer this
    // session's, IPv6 stays off.
    params.ipv6_enabled = conn_ == session.conn && connIPv6_;
  }
  params.session_done = advancedSessionDone();
  ppp->Prepare(params);
  log_->Key(L::kDebug, "PPP", "client.start_ppp_negotiation_lcp");

  std::shared_ptr<ResultSlot> results = getNetworkConfigurationResultChannel();
  {
    WriterLock lock(mutex_);
    // Set before the worker exists. Set afterwards, it could overwrite the reset of a worker that
    // had already finished and stay true.
    tunInitializing_ = true;
  }
  startBackgroundTask([ppp, results](SstpClient& self) mutable { self.runSetupWorker(std::move(ppp), std::move(results)); });
  return Error();
}

// Runs the body on a detached thread that keeps the client alive. The count is raised on the
// caller's thread, so a wait begun after this returns cannot miss the task.
void SstpClient::startBackgroundTask(std::function<void(SstpClient&)> body) {
  {
    MutexLock lock(backgroundTasks_->mu);
    ++backgroundTasks_->running;
  }
  // The thread holds its own handle to the task counter, since releasing the client below may
  // destroy it before the count is lowered.
  std::thread([tasks = backgroundTasks_, self = shared_from_this(), body = std::move(body)]() mutable {
    t_onBackgroundTask = true;
    body(*self);
    // The client may end right here; the end is reported only once the task holds
    // nothing of it.
    body = nullptr;
    self.reset();
    MutexLock lock(tasks->mu);
    --tasks->running;
    tasks->cv.notify_all();
  }).detach();
}

void SstpClient::waitForBackgroundTasksExit() {
  if (t_onBackgroundTask) return;
  UniqueMutexLock lock(backgroundTasks_->mu);
  while (backgroundTasks_->running != 0) backgroundTasks_->cv.wait(lock.native());
}

// Runs PPP negotiation, the network set-up and the optional full-tunnel wait in that order. Each
// way out posts one outcome, and a null result slot just means that nobody is told.
void SstpClient::runSetupWorker(std::shared_ptr<PppLink> ppp, std::shared_ptr<ResultSlot> results) {
  auto post = [&](Error result) {
    if (results) results->TryPost(std::move(result));
  };
  // Clears the flag on every return path. It runs after the outcome was posted, so whoever
  // receives the outcome may briefly still see tunInitializing_ as true.
  struct FinishTun {
    SstpClient* self;
    ~FinishTun() {
      ReleaseThreadTlsState();
      WriterLock lock(self->mutex_);
      self->tunInitializing_ = false;
    }
  } finish_tun{this};

  if (Error err = ppp->StartNegotiation(currentConnectLifecycle())) {
    if (err.Is(kErrChapAuthFailed)) {
      log_->Key(L::kError, "", "ppp.chap_auth_failed");
      log_->Key(L::kError, "", "ppp.chap_auth_failed_credentials");
      log_->Key(L::kError, "", "ppp.connection_terminated");
    } else {
      log_->Key(L::kError, "", "ppp_negotiation_failed", err);
    }
    post(err);
    return;
  }
  log_->Key(L::kDebug, "PPP", "ppp_negotiation_completed");

  bool setup_ran = false;
  Error err;
  {
    // Covers the stop check and the set-up together, and is released before the full-tunnel wait
    // and any restore.
    std::lock_guard<std::mutex> setup_lock(networkSetupMu_);
    if (ppp->Stopped() || !IsConnected()) {
      err = kErrConnClosing;
    } else {
      setup_ran = true;
      setCoreState("configuring_network", "Configuring VPN network");
      err = hooks_.network->SetupNetworkConfiguration(*ppp);
    }
  }
  if (!err && hooks_.managed->WaitsForFullTunnelGrant()) err = hooks_.managed->WaitAdvancedFullTunnelReady(*ppp);
  if (err) {
    // A set-up that was skipped has nothing to undo. One that succeeded is still undone when the
    // full-tunnel wait fails, and a restore error is joined to the first cause instead of
    // replacing it.
    if (setup_ran) {
      if (Error restore = hooks_.network->RestoreNetworkAfterSetupFailure(err)) {
        err = Error::Join({err, Errorf("restore network after setup failure: %w", restore)});
      }
    }
    log_->Key(L::kError, "", "network_config_failed", err);
    post(err);
    return;
  }
  {
    // Under the teardown lock, so that a teardown either came first (its PPP stopped, the
    // client no longer connected) or reports "disconnected" after this; a stale "connected"
    // never outlives it. The snapshot carries the address IPCP assigned.
    MutexLock disconnect_lock(disconnectMutex_);
    if (!ppp->Stopped() && IsConnected()) {
      coreEvents_.setCoreState("connected", "VPN network ready", ppp->Addresses().local_ipv4);
    }
  }
  log_->Key(L::kInfo, "NET", "vpn_connection_fully_established");
  post(Error());
}

// Returns no error when the session has ended or been replaced, and an error when the caller has
// to act. Protocol errors found while reading are absorbed here; errors from dispatching a message
// are returned as they are.
Error SstpClient::messageLoopFromReader(const std::shared_ptr<SstpConnReader>& reader) {
  const SstpConnSession session{reader->conn(), reader->generation()};
  int64_t consecutive = 0;
  int64_t total = 0;
  int64_t good = 0;
  auto count_good = [&] {
    // Twenty good messages without an error between them halve the total: 7 becomes 3, then 1,
    // then 0.
    if (++good >= 20 && total > 0) {
      log_->Key(L::kDebug, "SSTP", "client.protocol_error_count_reduced", 20, total, total / 2);
      total /= 2;
      good = 0;
    }
  };
  // Data packets the reader delivered itself count as messages received and dispatched
  // before the next one the loop gets.
  uint64_t delivered = reader->delivered();
  auto count_delivered = [&] {
    const uint64_t now = reader->delivered();
    if (now == delivered) return;
    consecutive = 0;
    // With no errors on record there is nothing to halve, so the batch is added in one step.
    // Otherwise packets count singly: from a total of 8 and no good ones, 45 packets halve it
    // twice to 2 and leave 5 good.
    if (total == 0) {
      good += static_cast<int64_t>(now - delivered);
    } else {
      for (uint64_t i = delivered; i < now; ++i) count_good();
    }
    delivered = now;
  };
  while (IsConnected() && isConnSessionCurrent(session)) {
    Result<SstpReadResult> result = reader->Receive();
    // These packets came before the result just read, so they are counted before an error in it
    // can reset the good run.
    count_delivered();
    if (result.ok() && result->dispatchFailed) return result->err;
    Error err = result.ok() ? result->err : result.error();
    if (err) {
      if (err.Is(kErrConnClosing) && !isConnSessionCurrent(session)) return Error();
      if ((err.Is(kErrConnClosing) || err.Is(kErrConnNotEstablished)) && !IsConnected()) return Error();
      if (!IsSstpProtocolError(err)) return err;
      // The total never ends the loop: the 201st error logs a warning and sets it back to 100.
      if (++total > 200) {
        log_->Key(L::kWarn, "SSTP", "client.protocol_error_count_still_ok", total);
        total = 100;
      }
      if (++consecutive > 10) {
        log_->Key(L::kWarn, "SSTP", "client.protocol_error_pause");
        SleepFor(currentConnectLifecycle(), kProtocolErrorPause);
        consecutive = 0;
      }
      good = 0;
      continue;
    }
    {
      WriterLock lock(mutex_);
      lastNetworkCheck_ = Clock::now();
    }
    count_good();
    if (!isConnSessionCurrent(session)) return Error();
    if (Error dispatch = handleMessageForSession(result->msgType, result->data, session)) return dispatch;
    consecutive = 0;
  }
  return Error();
}

// Reads from one connection after another. When a reader's loop ends, this decides between a
// normal exit, a final error and waiting for a reconnect to supply the next connection.
Error SstpClient::runMessageLoop(const Ctx& ctx) {
  auto cancelled = [&] { return ctx->Done() || connectionLifecycleCancelled(); };
  while (!cancelled()) {
    SstpConnSession session;
    Error err;
    Result<std::shared_ptr<SstpConnReader>> reader = acquireConnReader();
    if (!reader.ok()) {
      err = reader.error();
    } else {
      session = {(*reader)->conn(), (*reader)->generation()};
      err = messageLoopFromReader(*reader);
    }
    if (cancelled()) return Error();
    bool stale = false;
    if (session.conn && IsConnected()) {
      ReaderLock lock(connMutex_);
      // True when another live connection has already taken this one's place. The old connection's
      // error then must not start a further reconnect. If no reader was acquired, the session is
      // empty and this stays false.
      stale = conn_ && !connClosing_ && !isSessionCurrentLocked(session);
    }
    if (!err || stale) {
      bool reconnecting = isReconnecting();
      if (!reconnecting && !stale) {
        log_->Key(L::kDebug, "CONN", "client.message_loop_normal_exit");
        return Error();
      }
      log_->Key(L::kDebug, "CONN", "message_loop_exit_waiting_reconnect");
    } else {
      log_->Key(L::kError, "", "client.message_loop_error", err);
      // A protocol error that gets this far ends the run without a reconnect.
      if (IsSstpProtocolError(err)) {
        log_->Key(L::kError, "", "client.server_protocol_issue_stop_reconnect");
        return err;
      }
      if (ShouldExit()) return err;
      handleReconnect(log_->Text("client.message_loop_connection_error"));
    }
    if (Error wait = waitForReconnectCompletion(ctx)) return wait;
    if (cancelled()) return Error();
    // Tested before the connection state, so that running out of attempts gets its own message and
    // not the general reconnect failure.
    if (ShouldExit()) {
      forceRestoreDefaultRoute();
      return Error::New(log_->Text("program_exit_max_reconnect_attempts_reached"));
    }
    if (!IsConnected()) {
      forceRestoreDefaultRoute();
      return Error::New(log_->Text("reconnect_failed"));
    }
    log_->Key(L::kInfo, "CONN", "reconnect_successful_continue_message_loop");
  }
  return Error();
}

// Takes a batch of data frames straight from the reader, bypassing handleMessageForSession. It
// returns how many PPP took; zero with the error untouched means the client is disconnected, the
// session is stale or there is no PPP.
size_t SstpClient::deliverDataFrames(const SstpConnSession& session, std::span<const std::span<const uint8_t>> frames,
                                     Error* err) {
  // What the message loop asks before every message, once for the batch.
  if (!IsConnected() || !isConnSessionCurrent(session)) return 0;
  std::shared_ptr<PppLink> ppp = getPPPManager();
  if (!ppp) return 0;
  const size_t taken = ppp->DeliverIPFrames(session, frames, err);
  if (taken > 0) {
    WriterLock lock(mutex_);
    lastNetworkCheck_ = Clock::now();
  }
  return taken;
}

Error SstpClient::handleMessageForSession(uint16_t type, std::span<const uint8_t> payload,
                                          const SstpConnSession& session) {
  // A stale message is dropped as a success, so it does not count as a failure of the loop.
  if (!isConnSessionCurrent(session)) {
    log_->Raw(L::kDebug, "SSTP", "Dropping message from stale SSTP connection generation %d", session.generation);
    return Error();
  }
  return handleMessageWithSession(type, payload, session);
}

Error SstpClient::handleMessageWithSession(uint16_t type, std::span<const uint8_t> payload,
                                           const SstpConnSession& session) {
  log_->Key(L::kDebug, "SSTP", "sstp.received_message", type, payload.size());
  switch (type) {
    case kSstpMsgData: {
      log_->Key(L::kDebug, "PPP", "ppp.processing_sstp_packet_length", payload.size());
      if (!payload.empty() && payload.size() <= 8) log_->Key(L::kDebug, "PPP", "ppp.sstp_packet_content", payload);
      return getPPPManager()->HandleFrame(session, payload);
    }
    case wirenumbers::kCallDisconnect: {
      log_->Key(L::kInfo, "SSTP", "received_sstp_disconnect");
      (void)sendSstpMessageForSession(session, wirenumbers::kCallDisconnectAck);
      auto [handled, err] = disconnectConnSession(session, true);
      if (err) return err;
      if (!handled) return Error();
      {
        WriterLock lock(mutex_);
        lastDisconnectWasLocal_ = false;
      }
      // Returned as an error although the teardown succeeded, so that runMessageLoop goes on to
      // reconnect instead of exiting normally.
      return kErrServerDisconnect;
    }
    case wirenumbers::kEchoRequest:
      log_->Key(L::kDebug, "SSTP", "sstp.received_echo_request");
      // The request's payload goes back unchanged: 4 bytes after the 8-byte header make a 12-byte
      // response.
      return sendSstpMessageForSession(session, wirenumbers::kEchoResponse, payload);
    case wirenumbers::kEchoResponse:
      // A response from a replaced connection must not refresh the time by which the current one
      // is judged alive.
      if (!isConnSessionCurrent(session)) return Error();
      log_->Key(L::kInfo, "CONN", "heartbeat_response_received");
      setLastEchoResponseTime(Clock::now());
      loadDNSProxyRemotePoliciesAfterHealthCheck();
      return Error();
    default:
      // Unknown types, Call-Abort among them, are logged and skipped, and the session carries on.
      log_->Key(L::kWarn, "SSTP", "sstp.unhandled_message_type_length", type, payload.size());
      return Error();
  }
}

}  // namespace velora
