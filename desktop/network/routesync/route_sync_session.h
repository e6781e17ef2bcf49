// A route-sync session keeps, for the life of one live SSTP tunnel, exactly the routes the
// control service grants to that very TLS connection. The grant is bound to the
// connection by its keying-material export (the session binding), is valid for a few
// seconds, and is refreshed continually. Whenever a valid grant cannot be obtained or
// applied in time, every synchronized route is withdrawn (fail closed).
//
// Threads: `run` is the session thread and owns the loop state; at most one fetch worker
// runs at a time and hands its result over through a one-slot queue; a guard on the apply
// deadline may call `failClosed` from the context's timer. The session never takes a
// lock of its caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/foundation/config.h"
#include "desktop/network/routesync/route_sync_applier.h"
#include "desktop/network/routesync/route_sync_grant.h"
#include "desktop/network/routesync/route_sync_http.h"
#include "internal/runtime/context.h"

namespace velora {

// Texts the session reports to its error callback.
inline constexpr const char* kRouteSyncFailedText = "route synchronization failed or grant expired; local routes withdrawn";
inline constexpr const char* kRouteSyncLateText = "route grant could not be applied within its validity window";
inline constexpr const char* kRouteSyncWithdrawFailedText =
    "cannot withdraw synchronized routes; this tunnel was closed and its journal retained for cleanup";
inline constexpr const char* kRouteSyncEndedText = "route sync ended before local full-tunnel policy was ready";

// What the session needs of the live tunnel: its binding (64 hex digits), the peer's
// "ip:port" and how to close it.
struct routeSyncTunnel {
  std::string binding;
  std::string remoteAddress;
  std::function<void()> close;
};

struct routeSyncFetchResult {
  routeSyncGrant grant;
  Clock::time_point requestedAt;
  Error error;
};

// The grant URL: the base URL's path extended by api/v1/devices/routes.
Result<std::string> routeSyncEndpoint(const std::string& control_url);

class routeSyncSession {
 public:
  // Name lookups of the session's creation (a literal resolves to itself).
  using Resolver = std::function<Result<std::vector<netaddr::IPAddr>>(const Ctx&, const std::string& host)>;

  // Validates, binds, resolves the endpoint and the server host once (5 s), and builds
  // the pinned client. `resolve` replaces the system lookup (tests).
  static Result<std::unique_ptr<routeSyncSession>> Create(const Ctx& ctx, const Config& config,
                                                          const routeSyncTunnel& tunnel, routeSyncApplier* applier,
                                                          Resolver resolve = nullptr);

  routeSyncFetchResult fetch(const Ctx& ctx);
  // The loop; returns when `ctx` ends or the session finishes.
  void run(const Ctx& ctx, const std::function<void(const Error&)>& onError);
  void CloseIdleConnections() { client_->CloseIdleConnections(); }

  const std::string& endpoint() const { return endpoint_; }
  const std::string& binding() const { return binding_; }
  // Endpoint addresses, then the server's, then the tunnel peer's; IPv4-mapped as IPv4.
  const std::vector<netaddr::IPAddr>& protectedAddresses() const { return protected_; }
  std::vector<std::string> protectedAddressTexts() const;

  // Hooks; set before run.
  std::function<void()> failClosed;
  std::function<Error(const Ctx&)> onValidGrant;
  std::function<void()> onWithdraw;
  std::function<void(const Error&)> onReady;
  std::function<Clock::time_point()> now;
  std::function<void(const std::string&, Clock::time_point)> timing;
  // Loop timings (shortened by tests).
  Clock::duration retryAfter = std::chrono::seconds(5);
  Clock::duration maxRefetch = std::chrono::seconds(5);
  Clock::duration withdrawLimit = std::chrono::seconds(2);
  Clock::duration stopWithdrawLimit = std::chrono::seconds(15);

 private:
  routeSyncSession() = default;
  Clock::time_point clockNow() const { return now ? now() : Clock::now(); }
  void logTiming(const std::string& label, Clock::time_point start) const;

  Config config_;
  std::string binding_;
  std::string endpoint_;
  std::unique_ptr<routeSyncHttpClient> client_;
  routeSyncApplier* manager_ = nullptr;
  std::vector<netaddr::IPAddr> protected_;
};

}  // namespace velora
