// WriteErrorHandler: the client's reactions to trouble on the data path.
//
// A failed data-packet write is classified by the error's cause (the socket error code
// sentinels of io_errors.h, never its text): time-outs and temporary errors are only
// logged; errors expected while the connection closes (reset, broken pipe, closed) are
// suppressed; refused, network or host unreachable mean the TCP connection is gone and
// a reconnect is asked for. A read that failed with "no route to host" starts a route
// recovery: the adapter is checked, the route set checked and restored, the adapter
// brought up and the route table logged, at most once per 5 seconds, and only while the
// connection it was started for lasts: each step is skipped once its context ended.
//
// Knows the engine and the session's network only through WriteErrorDeps. Thread-safe:
// the write errors arrive on the senders' threads, route recoveries on tasks of their
// own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/tunnel/session/adapter_recovery_ops.h"
#include "desktop/tunnel/session_hooks.h"
#include "desktop/foundation/keyed_log.h"
#include "internal/runtime/context.h"

namespace velora {

struct WriteErrorDeps {
  std::function<bool()> isConnected;
  // A current connection exists and is not marked closing.
  std::function<bool()> hasLiveConnection;
  std::function<void(const std::string& reason)> requestReconnect;
  // The session's network; route recovery does nothing when `checkAndRestoreRoutes` is
  // unset (no network manager).
  std::function<std::string()> tunName;
  std::function<Error()> checkAndRestoreRoutes;
  std::shared_ptr<AdapterRecoveryOps> adapter;
};

class WriteErrorHandler : public WriteErrorHooks {
 public:
  static constexpr auto kRecoverySpacing = std::chrono::seconds(5);

  WriteErrorHandler(WriteErrorDeps deps, std::shared_ptr<const TunnelLog> log);

  void HandleNetworkWriteError(const Error& err) override;
  void AttemptRouteRecovery(const std::string& reason, const Ctx& session) override;

 private:
  const WriteErrorDeps deps_;
  const std::shared_ptr<const TunnelLog> log_;
  std::mutex mu_;
  std::optional<Clock::time_point> lastRecoveryTime_;
};

class LateClient;
class SessionNetwork;

// The handler of a wired client: its client and `network`'s adapter and routes, with the
// system's adapter commands.
std::shared_ptr<WriteErrorHandler> NewSessionWriteErrors(std::shared_ptr<LateClient> client,
                                                         const std::shared_ptr<SessionNetwork>& network,
                                                         std::shared_ptr<const TunnelLog> log);

}  // namespace velora
