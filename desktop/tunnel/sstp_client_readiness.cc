// SstpClient: the readiness waits of a reconnect. The gateway wait holds every attempt
// back until the physical network has a default gateway again, repairing leftover
// network state while it waits; the set-up wait reads and dispatches the new
// connection's frames (no message loop runs yet) until PPP and the network set-up report.
#include <thread>

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

// A repair runs at most this often during one gateway wait.
constexpr auto kGatewayRepairSpacing = std::chrono::seconds(2);

template <class D>
Clock::duration PositiveOr(D configured, Clock::duration fallback) {
  return configured > D::zero() ? Clock::duration(configured) : fallback;
}

}  // namespace

// --- Gateway wait ------------------------------------------------------------------------------

Error SstpClient::waitForPhysicalNetworkReadyBeforeReconnect() {
  while (!connectionLifecycleCancelled() && !ShouldExit()) {
    Error err = checkPhysicalNetworkReadyForReconnect();
    if (!err) return Error();
    if (connectionLifecycleCancelled() || ShouldExit()) return err;
    log_->Key(L::kWarn, "NET", "client.reconnect_gateway_wait_continue", err);
  }
  return Error::New("reconnect cancelled while waiting for physical network");
}

Error SstpClient::checkPhysicalNetworkReadyForReconnect() {
  if (reconnectGatewayWaitFn_) return reconnectGatewayWaitFn_();
  return ensurePhysicalDefaultGatewayReadyForReconnect();
}

Error SstpClient::ensurePhysicalDefaultGatewayReadyForReconnect() {
  if (!hooks_.readiness->Available()) return Error();
  const Clock::duration limit = PositiveOr(config_->reconnect_gateway_wait_timeout, std::chrono::seconds(15));
  const Clock::duration pause = PositiveOr(config_->reconnect_gateway_poll_interval, std::chrono::milliseconds(500));
  const Clock::time_point deadline = SaturatingAdd(Clock::now(), limit);
  log_->Key(L::kInfo, "NET", "client.reconnect_gateway_wait_start", GoDuration(limit));
  std::optional<Clock::time_point> lastRepair;
  while (!connectionLifecycleCancelled()) {
    Result<PhysicalGateway> gateway = hooks_.readiness->PhysicalDefaultGateway();
    if (gateway.ok()) {
      log_->Key(L::kInfo, "NET", "client.reconnect_gateway_wait_ready", gateway->gateway,
                gateway->interface.empty() ? std::string("-") : gateway->interface);
      return Error();
    }
    if (connectionLifecycleCancelled() || ShouldExit()) return gateway.error();
    if (hasActiveNetworkForReconnectGatewayWait() &&
        (!lastRepair || Clock::now() - *lastRepair >= kGatewayRepairSpacing)) {
      if (Error err = repairNetworkForReconnectGatewayWait()) {
        log_->Raw(L::kDebug, "NET", "Reconnect gateway repair attempt did not restore route yet: %v", err);
      }
      lastRepair = Clock::now();
    }
    if (Clock::now() < deadline) {
      if (!sleepForReconnect(pause)) break;
      continue;
    }
    log_->Key(L::kWarn, "NET", "client.reconnect_gateway_wait_timeout", GoDuration(limit), gateway.error());
    return gateway.error();
  }
  return kErrCanceled;
}

bool SstpClient::hasActiveNetworkForReconnectGatewayWait() {
  if (reconnectHasActiveNetworkFn_) return reconnectHasActiveNetworkFn_();
  return hooks_.readiness->Available() && hooks_.readiness->HasActiveNetworkInterface();
}

Error SstpClient::repairNetworkForReconnectGatewayWait() {
  MutexLock lock(disconnectMutex_);
  if (connectionLifecycleCancelled()) return kErrCanceled;
  if (reconnectRepairNetworkFn_) return reconnectRepairNetworkFn_();
  return hooks_.recovery->RepairResidualNetworkState();
}

// --- Set-up wait -------------------------------------------------------------------------------

Error SstpClient::waitForReconnectNetworkReady(const std::shared_ptr<ResultSlot>& results) {
  if (reconnectNetworkReadyFn_) return reconnectNetworkReadyFn_(results);
  if (!results) return Error::New("network configuration result channel unavailable");
  if (connectionLifecycleCancelled()) {
    CloseSessionIO(currentConnSession());
    return kErrConnClosing;
  }
  {
    Error posted;
    if (results->Wait(Context::WithTimeout(Context::Background(), Clock::duration::zero()), &posted)) {
      if (posted) CloseSessionIO(currentConnSession());
      return posted;
    }
  }
  Result<std::shared_ptr<SstpConnReader>> acquired = acquireConnReader();
  if (!acquired.ok()) return acquired.error();
  const std::shared_ptr<SstpConnReader> reader = *acquired;
  const SstpConnSession session{reader->conn(), reader->generation()};

  const Ctx wait = Context::WithTimeout(
      currentConnectLifecycle(), PositiveOr(config_->reconnect_network_ready_timeout, std::chrono::seconds(90)));
  // Closing the session's I/O when the wait runs out ends any read in progress.
  const uint64_t closer = wait->OnDone([this, session] { CloseSessionIO(session); });

  // The watcher takes the set-up worker's result (so no other waiter can) and passes it
  // on through the relay; an error closes the session at once.
  auto relay = std::make_shared<ResultSlot>();
  const Ctx pump = Context::WithCancel(wait);  // also ends when the relay has a value
  relay->OnPost([pump] { pump->Cancel(); });
  const Ctx watcherStop = Context::WithCancel(wait);
  Error watcherError;
  std::thread watcher([this, results, relay, watcherStop, session, &watcherError] {
    Error value;
    if (!results->Wait(watcherStop, &value)) return;
    if (value) {
      watcherError = value;
      CloseSessionIO(session);
    }
    relay->TryPost(value);
  });

  reader->StartReading();
  Error outcome;
  Error relayed;
  auto takeRelay = [&] {
    return relay->Wait(Context::WithTimeout(Context::Background(), Clock::duration::zero()), &relayed);
  };
  for (;;) {
    if (takeRelay()) {
      outcome = relayed;
      break;
    }
    if (!isConnSessionCurrent(session)) {
      outcome = kErrConnClosing;
      break;
    }
    Result<SstpReadResult> frame = reader->Receive(pump);
    if (!frame.ok()) {
      if (takeRelay()) {
        outcome = relayed;
      } else if (wait->Done()) {
        outcome = Errorf("waiting for PPP/network configuration: %w", wait->Err());
      } else {
        outcome = kErrConnClosing;  // reader stopped or its results closed
      }
      break;
    }
    if (frame->err && frame->dispatchFailed) {
      outcome = frame->err;
      break;
    }
    if (frame->err) {
      if (IsSstpProtocolError(frame->err)) continue;  // the reader resynchronises
      outcome = takeRelay() ? relayed : Errorf("waiting for reconnect network readiness: %w", frame->err);
      break;
    }
    if (!isConnSessionCurrent(session)) {
      outcome = kErrConnClosing;
      break;
    }
    if (Error err = handleMessageForSession(frame->msgType, frame->data, session)) {
      outcome = err;
      break;
    }
  }

  // A failed set-up takes the session down while it restores the network, so the wait can
  // see the session close before the set-up reports: its own error says why, and is
  // awaited within the same limit rather than reported as a closed connection.
  if (outcome.Is(kErrConnClosing)) {
    Error posted;
    if (relay->Wait(wait, &posted) && posted && !posted.Is(kErrConnClosing)) outcome = posted;
  }
  watcherStop->Cancel();
  watcher.join();
  if (watcherError) outcome = watcherError;
  wait->RemoveOnDone(closer);
  if (wait->Done() && !outcome) outcome = wait->Err();
  wait->Cancel();
  if (outcome) CloseSessionIO(session);
  return outcome;
}

}  // namespace velora
