/*
 * Sorts data-path write errors into logging, suppression or a reconnect request, and runs a
 * spaced, step-by-step route recovery. The handler reaches the client and network through
 * callbacks that look them up on each call, so it tolerates either being absent. The only state
 * that changes between calls is the time of the last recovery, guarded by a mutex.
 */
#include "desktop/tunnel/session/write_error_handler.h"

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/session/late_client.h"
#include "desktop/tunnel/session/session_network.h"
#include "desktop/tunnel/sstp_client.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

bool IsSevere(const Error& err) {
  return err.Is(kErrConnRefused) || err.Is(kErrNetUnreachable) || err.Is(kErrHostUnreachable);
}

}  // namespace

// A null log is replaced by a default one, so the methods use log_ without checking it.
WriteErrorHandler::WriteErrorHandler(WriteErrorDeps deps, std::shared_ptr<const TunnelLog> log)
    : deps_(std::move(deps)), log_(log ? std::move(log) : std::make_shared<TunnelLog>()) {}

void WriteErrorHandler::HandleNetworkWriteError(const Error& err) {
  if (!err) return;
  // Time-outs and temporary errors are tested before the connection state, so they are logged as
  // warnings even while the session is closing.
  if (err.Is(kErrIOTimeout)) {
    log_->Key(L::kWarn, "NET", "network_write_timeout", err);
    return;
  }
  if (err.Is(kErrTemporaryNetwork)) {
    log_->Key(L::kWarn, "NET", "net.temporary_network_error", err);
    return;
  }
  // This comes before the severity test: a refused connection reported after the session has ended
  // is suppressed and asks for no reconnect.
  if (IsExpectedConnCloseError(err) || !deps_.isConnected() || !deps_.hasLiveConnection()) {
    log_->Raw(L::kDebug, "NET", "Suppressing expected connection write error during shutdown: %v", err);
    return;
  }
  if (!IsSevere(err)) return;  // the packet stays counted as dropped
  log_->Key(L::kError, "", "severe_network_error", err);
  log_->Key(L::kInfo, "NET", "tcp_connection_disconnected_reconnect_restore_network");
  deps_.requestReconnect(log_->Format("net.network_write_error", err));
}

void WriteErrorHandler::AttemptRouteRecovery(const std::string& reason, const Ctx& session) {
  if (!deps_.checkAndRestoreRoutes) return;
  // A null session never counts as ended, so a recovery started without one runs through all its
  // steps.
  auto ended = [&] {
    if (!session || !session->Done()) return false;
    log_->Raw(L::kDebug, "NET", "Route recovery (trigger: %s) skipped: its connection has ended", reason);
    return true;
  };
  if (ended()) return;
  {
    // The lock covers only the check and the stamp, not the slow system work. Of two simultaneous
    // callers, the second finds the fresh stamp and leaves.
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    // With a recovery stamped at 0 s, a call at 4 s is skipped and does not move the stamp, while
    // one at exactly 5 s runs.
    if (lastRecoveryTime_ && now - *lastRecoveryTime_ < kRecoverySpacing) {
      log_->Key(L::kDebug, "NET", "skipping_route_recovery_too_soon", reason);
      return;
    }
    // Stamped before the work, so an attempt that stops at the adapter check uses up the interval
    // too.
    lastRecoveryTime_ = now;
  }
  log_->Key(L::kWarn, "NET", "client.start_route_or_interface_recovery", reason);
  const std::string name = deps_.tunName ? deps_.tunName() : std::string();
  // An empty name skips the adapter check and the bring-up, but routes are still restored.
  if (!name.empty()) {
    if (Error err = deps_.adapter->CheckAdapter(name)) {
      log_->Key(L::kError, "", "client.tun_interface_invalid", name, err);
      log_->Key(L::kError, "", "client.need_reestablish_vpn");
      return;
    }
  }
  if (ended()) return;
  // A failed restore is only logged; the adapter is still brought up and the table still read.
  if (Error err = deps_.checkAndRestoreRoutes()) {
    log_->Key(L::kWarn, "NET", "client.route_check_restore_failed", err);
  } else {
    log_->Key(L::kWarn, "NET", "client.route_check_restore_completed");
  }
  if (ended()) return;
  if (!name.empty()) {
    log_->Key(L::kDebug, "NET", "client.ensure_interface_up", deps_.adapter->BringUpCommandLine(name));
    (void)deps_.adapter->BringAdapterUp(name);
  }
  Result<std::string> table = deps_.adapter->RouteTable();
  if (table.ok()) log_->Key(L::kDebug, "NET", "client.current_route_table", *table);
}

std::shared_ptr<WriteErrorHandler> NewSessionWriteErrors(std::shared_ptr<LateClient> client,
                                                         const std::shared_ptr<SessionNetwork>& network,
                                                         std::shared_ptr<const TunnelLog> log) {
  // The handler ends up in the hooks of the client that the network has attached, so holding the
  // network strongly could keep them all alive.
  std::weak_ptr<SessionNetwork> weak_network = network;
  WriteErrorDeps deps;
  deps.isConnected = [client] {
    std::shared_ptr<SstpClient> c = client->Get();
    return c && c->IsConnected();
  };
  deps.hasLiveConnection = [client] {
    std::shared_ptr<SstpClient> c = client->Get();
    return c && c->isConnSessionCurrent(c->currentConnSession());
  };
  // Without a client the request is dropped.
  deps.requestReconnect = [client](const std::string& reason) {
    if (std::shared_ptr<SstpClient> c = client->Get()) c->requestReconnect(reason);
  };
  deps.tunName = [weak_network] {
    std::shared_ptr<SessionNetwork> n = weak_network.lock();
    return n ? n->tunName() : std::string();
  };
  deps.checkAndRestoreRoutes = [weak_network] {
    std::shared_ptr<SessionNetwork> n = weak_network.lock();
    // A vanished network yields an error rather than success, so the recovery is not logged as
    // completed.
    return n ? n->routes().CheckAndRestoreRoutes() : kErrConnClosing;
  };
  deps.adapter = NewSystemAdapterRecoveryOps();
  return std::make_shared<WriteErrorHandler>(std::move(deps), std::move(log));
}

}  // namespace velora
