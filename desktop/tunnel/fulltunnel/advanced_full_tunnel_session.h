// The connection side of the managed full tunnel: the physical bypass routes and the
// split DNS proxy are prepared before any grant; the tunnel's default routes and DNS go
// in only when the first route grant of this very connection has been applied; every
// later grant verifies them; and every loss (no grant in time, an activation or
// verification failure, a lost route) ends the TLS connection, so that only a freshly
// authorised connection can carry traffic again.
//
// The network work itself is injected (AdvancedFullTunnelOps): this class only orders
// it, bounds it in time and turns its failures into the end of the connection. The
// route-sync session calls OnValidGrant after each applied grant, OnReady with the first
// grant's outcome and OnSessionEnded when it ends; the engine calls Prepare during its
// network set-up and WaitReady before it finishes the configuration.
//
// Thread-safe: Prepare and WaitReady run on the engine's set-up thread, the callbacks on
// the route-sync thread; the set-up lock serialises activation with the engine's set-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

struct AdvancedFullTunnelOps {
  // The bypass routes and the DNS physical path (the network manager's preparation).
  std::function<Error(const Ctx& ctx)> prepare;
  // Starts the split DNS proxy on port 53 and points the configuration's DNS at it;
  // null when the proxy is off.
  std::function<Error(const Ctx& ctx)> startDnsProxy;
  // Stops the proxy startDnsProxy started; null when the proxy is off.
  std::function<void()> stopDnsProxy;
  // The split default routes and the adapter's DNS.
  std::function<Error(const Ctx& ctx)> activate;
  // The tunnel's IPv6 routes after activation; null without IPv6.
  std::function<Error(const Ctx& ctx)> installIPv6Routes;
  // Checks that the activated routes and DNS still stand unchanged.
  std::function<Error(const Ctx& ctx)> verify;
  // Cancels and awaits the early rules download.
  std::function<void()> cancelPrefetch;
  // Closes the current TLS connection (the engine's teardown and reconnect follow).
  std::function<void()> closeTls;
  // The connection's set-up is still the current one; null: always.
  std::function<Error()> setupActive;
  // The engine's network set-up lock, held for each grant's activation or check; null:
  // the session's own (setupLock()).
  std::mutex* setupLock = nullptr;
  // Receives a set-up timing stage and its start; may be null.
  std::function<void(std::string_view stage, Clock::time_point start)> timing;
};

struct AdvancedFullTunnelLimits {
  Clock::duration prepare = std::chrono::seconds(75);
  Clock::duration firstGrant = std::chrono::seconds(25);
};

class AdvancedFullTunnelSession {
 public:
  explicit AdvancedFullTunnelSession(AdvancedFullTunnelOps ops, AdvancedFullTunnelLimits limits = {});

  // Prepares under a context bounded by the limit, ended early by `lifecycle` (the
  // connect lifecycle) or `sessionDone` (the route-sync session). The early rules
  // download is cancelled on every way out.
  Error Prepare(const Ctx& lifecycle, const Ctx& sessionDone);

  // After each applied grant: the first activates, the later ones verify. An error makes
  // the grant count as not applied (the session withdraws and closes the connection).
  Error OnValidGrant(const Ctx& applyCtx);
  // The first grant's outcome as the route-sync session reports it (once).
  void OnReady(const Error& result);
  // The route-sync session ended; a wait that has no outcome yet ends with
  // "route sync ended before local full-tunnel policy was ready".
  void OnSessionEnded();

  // Waits for the first verified grant: its outcome, "connection is closing" when
  // `lifecycle` or `sessionDone` ends first, or after the limit the TLS connection is
  // closed and "timed out waiting for a verified full-tunnel route grant" returned.
  Error WaitReady(const Ctx& lifecycle, const Ctx& sessionDone);

  // The route monitor's recovery step in this mode: never repairs.
  static Error RouteLossStep();

  bool activated() const;
  // Held by the engine while it sets the connection's network up.
  std::mutex& setupLock() { return setupMu_; }

 private:
  void timing(std::string_view stage, Clock::time_point start) const;

  const AdvancedFullTunnelOps ops_;
  const AdvancedFullTunnelLimits limits_;
  std::mutex setupMu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool activated_ = false;           // guarded by mu_
  std::optional<Error> ready_;       // guarded by mu_; the first grant's outcome
};

}  // namespace velora
